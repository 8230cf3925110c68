/*
 * Keeps a bounded set of records of vanished files and converts each to and from one line of text.
 * Three containers change together: the records by id, the age key of each id, and the age keys in
 * order, oldest first. put and expire both forget from that oldest end through erase, which takes
 * an id out of all three.
 */
#include "tidewright/src/config/gone_files.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "platform/text/fnv1a.hpp"

namespace tw {

const GoneFile* GoneFiles::find(const std::string& file) const {
  auto it = files_.find(file);
  return it == files_.end() ? nullptr : &it->second;
}

std::vector<std::string> GoneFiles::put(const std::string& id, GoneFile gone) {
  // An id put again gets a fresh age key; without this its old key would stay in by_age_.
  erase(id);
  // The counter orders records with equal times by arrival.
  Age age{gone.gone_at, next_++, id};
  by_age_.insert(age);
  ages_.emplace(id, std::move(age));
  files_.emplace(id, std::move(gone));
  std::vector<std::string> forgotten;
  // The record just put can itself be the one forgotten, when its time is the oldest.
  while (files_.size() > kKept) {
    // The id is copied out first, because erase destroys the key that holds it.
    forgotten.push_back(std::get<2>(*by_age_.begin()));
    erase(forgotten.back());
  }
  return forgotten;
}

bool GoneFiles::erase(const std::string& id) {
  auto it = ages_.find(id);
  if (it == ages_.end()) return false;
  by_age_.erase(it->second);
  ages_.erase(it);
  files_.erase(id);
  return true;
}

std::vector<std::string> GoneFiles::expire(std::int64_t now) {
  std::vector<std::string> forgotten;
  // A record exactly kKeptSeconds old stays.
  while (!by_age_.empty() && std::get<0>(*by_age_.begin()) < now - kKeptSeconds) {
    forgotten.push_back(std::get<2>(*by_age_.begin()));
    erase(forgotten.back());
  }
  return forgotten;
}

std::string gone_file_id(std::string_view file) { return fmt::format("#{:016x}", plat::fnv1a64(file)); }

bool is_gone_file_id(std::string_view key) { return !key.empty() && key.front() == '#'; }

bool fits_gone_record(const FileMark& mark, std::uint64_t offset) {
  // Offset 300 needs both lengths to be 300 and offset 5000 needs 1024: the text holds no lengths,
  // and parse_gone_record derives them by this same rule.
  const std::uint64_t length = std::min(offset, kFingerprintBytes);
  return mark.head_length == length && mark.tail_length == length;
}

std::string gone_record_text(const GoneFile& gone) {
  std::string text = std::to_string(gone.gone_at);
  for (const auto& o : gone.entries.offsets) {
    // An offset without a mark is left out, and so are device and inode, which a parsed mark has
    // as 0.
    if (o.mark) text += fmt::format(" {}={}/{}/{}", o.topic, o.offset, o.mark->head, o.mark->tail);
  }
  return text;
}

namespace {

// The text up to `separator` (all of it when there is none), taken off the front of `rest`.
std::string_view take_until(std::string_view& rest, char separator) {
  const auto at = rest.find(separator);
  std::string_view part = rest.substr(0, at);
  rest.remove_prefix(at == std::string_view::npos ? rest.size() : at + 1);
  return part;
}

template <typename T>
bool read_number(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool is_fingerprint(std::string_view text) {
  if (text.size() != 16 && !text.empty()) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

plat::Result<GoneFile> parse_gone_record(std::string_view text) {
  const auto bad = [&] { return plat::fail(fmt::format("invalid gone file record \"{}\"", text)); };
  std::string_view rest = text;
  GoneFile gone;
  if (!read_number(take_until(rest, ' '), gone.gone_at)) return bad();
  while (!rest.empty()) {
    std::string_view entry = take_until(rest, ' ');
    FileEntries::Offset o;
    o.topic = std::string(take_until(entry, '='));
    // Counted after the topic is cut off, so a slash in the topic does not matter. An entry
    // without `=` is empty by now and fails here.
    if (std::count(entry.begin(), entry.end(), '/') != 2) return bad();
    FileMark m;
    if (!read_number(take_until(entry, '/'), o.offset)) return bad();
    m.head_length = m.tail_length = std::min(o.offset, kFingerprintBytes);
    m.head = std::string(take_until(entry, '/'));
    m.tail = std::string(entry);
    if (o.topic.empty() || !is_fingerprint(m.head) || !is_fingerprint(m.tail)) return bad();
    o.mark = std::move(m);
    gone.entries.offsets.push_back(std::move(o));
  }
  if (gone.entries.offsets.empty()) return bad();
  return gone;
}

}  // namespace tw
