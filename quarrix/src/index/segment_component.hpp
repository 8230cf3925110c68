#pragma once
// The component files of a segment and their names: the segment id as 32 lower-case hexadecimal
// digits followed by the component's suffix (".<opstamp>.del" for the deletes).
#include <array>
#include <filesystem>
#include <optional>

#include "quarrix/src/index/segment_id.hpp"
#include "quarrix/src/index/segment_meta.hpp"

namespace quarrix {

enum class SegmentComponent { Postings, Positions, FastFields, FieldNorms, Terms, Store, Delete };

inline constexpr std::array<SegmentComponent, 7> kAllSegmentComponents = {
    SegmentComponent::Postings, SegmentComponent::Positions, SegmentComponent::FastFields,
    SegmentComponent::FieldNorms, SegmentComponent::Terms, SegmentComponent::Store, SegmentComponent::Delete};

// `delete_opstamp` names the deletes component (0 when absent).
std::filesystem::path component_path(const SegmentId& id, std::optional<Opstamp> delete_opstamp,
                                     SegmentComponent component);

}  // namespace quarrix
