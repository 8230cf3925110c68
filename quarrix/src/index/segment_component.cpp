/*
 * Builds the bare file name of a segment's component, with no directory part, from the segment's
 * hexadecimal id and a suffix.
 */
#include "quarrix/src/index/segment_component.hpp"

#include <string>

namespace quarrix {

std::filesystem::path component_path(const SegmentId& id, std::optional<Opstamp> delete_opstamp,
                                     SegmentComponent component) {
  std::string name = id.uuid_string();
  switch (component) {
    case SegmentComponent::Postings: name += ".idx"; break;
    case SegmentComponent::Positions: name += ".pos"; break;
    case SegmentComponent::FastFields: name += ".fast"; break;
    case SegmentComponent::FieldNorms: name += ".fieldnorm"; break;
    case SegmentComponent::Terms: name += ".term"; break;
    case SegmentComponent::Store: name += ".store"; break;
    // The opstamp is part of the name, so deletes of opstamps 4 and 7 live in separate files,
    // ending in ".4.del" and ".7.del".
    case SegmentComponent::Delete: name += "." + std::to_string(delete_opstamp.value_or(0)) + ".del"; break;
  }
  return name;
}

}  // namespace quarrix
