/*
 * Keeps how far each file was read, per topic, as a JSON snapshot with an append-only journal
 * beside it. Loading parses the snapshot, then replays the journal if its header carries the hash
 * of that same snapshot text. Changes note the file's path or gone id in changed_, and save
 * appends one line with the full present entries of each noted name, or writes a new snapshot when
 * the journal cannot be continued or would grow too long. Entries of vanished files move to a
 * separate table under an id, from which move_file can bring them back. The lock functions at the
 * end are for callers: load and save take no lock themselves.
 */
#include "tidewright/src/config/backfill_state.hpp"

#include <sys/stat.h>

#include <cctype>
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "platform/fs/bounded_read.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/home.hpp"
#include "platform/json/json_record.hpp"
#include "platform/json/json_writer.hpp"
#include "platform/text/fnv1a.hpp"
#include "platform/time/utc_time.hpp"

namespace tw {

namespace json = plat::json;

const char* const kStateLockHeldMessage =
    "Another tidewright process is running (state lock held). Stop it first or wait for it to finish.";

namespace {

// BackfillState::parse reads these by position: 0 topics, 1 codex_files, 2 gone_files, 3
// gone_codex_files. The tables below are used by index in the same way, so a new field belongs at
// the end or the readers must be renumbered.
constexpr json::FieldSpec kStateFields[] = {
    {"topics", true}, {"codex_files", false}, {"gone_files", false}, {"gone_codex_files", false}};
constexpr json::FieldSpec kTopicFields[] = {
    {"backfill_complete", true}, {"backfill_completed_at", false}, {"file_offsets", true}, {"file_identities", false}};
constexpr json::FieldSpec kMarkFields[] = {{"device", true},      {"inode", true}, {"head_length", true},
                                           {"head", true},        {"tail_length", true}, {"tail", true}};
// read_codex relies on the grouping: 0 is required, 1 and 2 are plain strings, 3 to 8 strings that
// may be null, 9 to 12 counters.
constexpr json::FieldSpec kCodexFields[] = {
    {"safe_offset", true}, {"session_id", false},   {"project_path", false}, {"git_branch", false},
    {"cli_version", false}, {"model", false},       {"reasoning_effort", false}, {"last_uuid", false},
    {"open_turn_id", false}, {"cum_input", false},  {"cum_cached", false},  {"cum_output", false},
    {"cum_reasoning", false},
};

// A date and time as the state file writes it: "YYYY-MM-DDTHH:MM:SS" with an optional fraction, no zone.
bool is_naive_datetime(const std::string& t) { return plat::parse_naive_datetime(t).has_value(); }

template <typename T, typename Conv>
plat::Status optional_field(const json::Record& rec, std::size_t i, Conv conv, T& out) {
  const json::Value* v = rec[i];
  // An absent field is no failure: `out` keeps the default its struct gave it. One that is present
  // must convert, or the whole record is refused.
  if (v == nullptr) return {};
  auto r = conv(*v);
  if (!r) return plat::fail(r.error());
  out = std::move(*r);
  return {};
}

plat::Result<CodexResumeState> read_codex(const json::Value& v) {
  auto rec = json::Record::read(v, "struct CodexResumeState", kCodexFields);
  if (!rec) return plat::fail(rec.error());
  CodexResumeState s;
  auto off = json::required(*rec, 0, "safe_offset", json::as_u64);
  if (!off) return plat::fail(off.error());
  s.safe_offset = *off;
  plat::Status st;
  if (!(st = optional_field(*rec, 1, json::as_string, s.session_id))) return plat::fail(st.error());
  if (!(st = optional_field(*rec, 2, json::as_string, s.project_path))) return plat::fail(st.error());
  std::optional<std::string>* opts[] = {&s.git_branch, &s.cli_version, &s.model,
                                        &s.reasoning_effort, &s.last_uuid, &s.open_turn_id};
  for (std::size_t k = 0; k < 6; ++k) {
    auto o = json::as_opt_string((*rec)[3 + k]);
    if (!o) return plat::fail(o.error());
    *opts[k] = std::move(*o);
  }
  // Paired with indexes 9 to 12 of kCodexFields: k = 2 reads index 11, cum_output, into the third
  // pointer.
  std::int64_t* counters[] = {&s.cum_input, &s.cum_cached, &s.cum_output, &s.cum_reasoning};
  for (std::size_t k = 0; k < 4; ++k) {
    if (!(st = optional_field(*rec, 9 + k, json::as_i64, *counters[k]))) return plat::fail(st.error());
  }
  return s;
}

// A JSON map of records, each read by `read`, into `out`; the later of two equal keys wins.
template <typename T, typename Read>
plat::Status read_map(const json::Value& map, Read read, std::unordered_map<std::string, T>& out) {
  if (!map.is_object()) return plat::fail(json::invalid_type(map, "a map"));
  for (std::size_t m = 0; m < map.keys.size(); ++m) {
    auto value = read(map.values[m]);
    if (!value) return plat::fail(value.error());
    out[map.keys[m]] = std::move(*value);
  }
  return {};
}

// All six fields are required, so a mark is either complete or the record that contains it fails
// to load. The names in number_names serve the error text; the values are found by index.
plat::Result<FileMark> read_mark(const json::Value& v) {
  auto rec = json::Record::read(v, "struct FileIdentity", kMarkFields);
  if (!rec) return plat::fail(rec.error());
  FileMark m;
  std::uint64_t* numbers[] = {&m.device, &m.inode, &m.head_length};
  const char* number_names[] = {"device", "inode", "head_length"};
  for (std::size_t k = 0; k < 3; ++k) {
    auto n = json::required(*rec, k, number_names[k], json::as_u64);
    if (!n) return plat::fail(n.error());
    *numbers[k] = *n;
  }
  auto head = json::required(*rec, 3, "head", json::as_string);
  if (!head) return plat::fail(head.error());
  m.head = std::move(*head);
  auto tail_length = json::required(*rec, 4, "tail_length", json::as_u64);
  if (!tail_length) return plat::fail(tail_length.error());
  m.tail_length = *tail_length;
  auto tail = json::required(*rec, 5, "tail", json::as_string);
  if (!tail) return plat::fail(tail.error());
  m.tail = std::move(*tail);
  return m;
}

plat::Result<TopicState> read_topic(const json::Value& v) {
  auto rec = json::Record::read(v, "struct TopicState", kTopicFields);
  if (!rec) return plat::fail(rec.error());
  TopicState t;
  auto complete = json::required(*rec, 0, "backfill_complete", json::as_bool);
  if (!complete) return plat::fail(complete.error());
  t.backfill_complete = *complete;
  auto at = json::as_opt_string((*rec)[1]);
  if (!at) return plat::fail(at.error());
  // The time is kept as text and only checked here, so saving writes back the same string. A value
  // in `at` also means that the field is present, which lets the error point at it.
  if (*at && !is_naive_datetime(**at)) {
    return plat::fail(json::invalid_value(*(*rec)[1], "a date and time without zone"));
  }
  t.backfill_completed_at = std::move(*at);
  const json::Value* offsets = (*rec)[2];
  // An empty map is accepted but a missing one is not: a topic without any files still has to say
  // so.
  if (offsets == nullptr) return plat::fail(json::missing_field("file_offsets", rec->end()));
  if (!offsets->is_object()) return plat::fail(json::invalid_type(*offsets, "a map"));
  for (std::size_t m = 0; m < offsets->keys.size(); ++m) {
    auto off = json::as_u64(offsets->values[m]);
    if (!off) return plat::fail(off.error());
    t.file_offsets[offsets->keys[m]] = *off;
  }
  // Marks are optional. Without them the offsets load all the same, and file_mark returns null for
  // those files.
  if (const json::Value* marks = (*rec)[3]) {
    if (auto st = read_map(*marks, read_mark, t.file_marks); !st) return plat::fail(st.error());
  }
  return t;
}

// An unset value is written as null instead of being left out, which as_opt_string reads back as
// unset.
json::OrderedJson opt_text(const std::optional<std::string>& v) {
  return v ? json::OrderedJson(*v) : json::OrderedJson(nullptr);
}

json::OrderedJson mark_json(const FileMark& m) {
  json::OrderedJson mj;
  mj["device"] = m.device;
  mj["inode"] = m.inode;
  mj["head_length"] = m.head_length;
  mj["head"] = m.head;
  mj["tail_length"] = m.tail_length;
  mj["tail"] = m.tail;
  return mj;
}

json::OrderedJson codex_json(const CodexResumeState& c) {
  json::OrderedJson cj;
  cj["safe_offset"] = c.safe_offset;
  cj["session_id"] = c.session_id;
  cj["project_path"] = c.project_path;
  cj["git_branch"] = opt_text(c.git_branch);
  cj["cli_version"] = opt_text(c.cli_version);
  cj["model"] = opt_text(c.model);
  cj["reasoning_effort"] = opt_text(c.reasoning_effort);
  cj["last_uuid"] = opt_text(c.last_uuid);
  cj["open_turn_id"] = opt_text(c.open_turn_id);
  cj["cum_input"] = c.cum_input;
  cj["cum_cached"] = c.cum_cached;
  cj["cum_output"] = c.cum_output;
  cj["cum_reasoning"] = c.cum_reasoning;
  return cj;
}


constexpr json::FieldSpec kJournalHeaderFields[] = {{"snapshot", true}};

// How a journal names the snapshot it continues.
std::string snapshot_name(std::string_view snapshot) { return fmt::format("{:016x}", plat::fnv1a64(snapshot)); }
constexpr json::FieldSpec kJournalLineFields[] = {{"file", true}, {"offsets", true}, {"codex", false}, {"gone", false}};
constexpr json::FieldSpec kJournalOffsetFields[] = {{"offset", true}, {"mark", false}};

// One journal line: everything the state keeps for `file` now, a path's entries or, `file` being a
// gone file's id, its record (nothing: it was forgotten).
std::string journal_line(const BackfillState& state, const std::string& file) {
  json::OrderedJson line;
  line["file"] = file;
  line["offsets"] = json::OrderedJson::object();
  // changed_ and the "file" field hold both paths and gone ids, and this lookup tells which one
  // `file` is. A gone file's offsets travel inside the record text, so "offsets" stays an empty
  // object; the codex part goes beside the text and is joined to it again by apply_journal_line.
  if (const GoneFile* gone = state.gone_files().find(file)) {
    line["codex"] = gone->entries.codex ? codex_json(*gone->entries.codex) : json::OrderedJson(nullptr);
    line["gone"] = gone_record_text(*gone);
    return line.dump() + "\n";
  }
  // A name with no entries left yields empty offsets and a null codex. That is how a removal is
  // journaled: on replay, replace_file drops the name and puts nothing back.
  const FileEntries entries = state.file_entries(file);
  for (const auto& o : entries.offsets) {
    json::OrderedJson entry;
    entry["offset"] = o.offset;
    entry["mark"] = o.mark ? mark_json(*o.mark) : json::OrderedJson(nullptr);
    line["offsets"][o.topic] = std::move(entry);
  }
  line["codex"] = entries.codex ? codex_json(*entries.codex) : json::OrderedJson(nullptr);
  return line.dump() + "\n";
}

// Applies one journal line to `state`.
plat::Status apply_journal_line(BackfillState& state, std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return plat::fail(doc.error());
  auto rec = json::Record::read(*doc, "journal line", kJournalLineFields);
  if (!rec) return plat::fail(rec.error());
  auto file = json::required(*rec, 0, "file", json::as_string);
  if (!file) return plat::fail(file.error());
  const json::Value* offsets = (*rec)[1];
  if (offsets == nullptr || !offsets->is_object()) return plat::fail("journal line without offsets");
  // Everything is decoded into locals first and `state` is changed only at the end, so a line that
  // fails halfway leaves the state as the lines before it made it.
  BackfillState::FileEntries entries;
  for (std::size_t k = 0; k < offsets->keys.size(); ++k) {
    auto entry = json::Record::read(offsets->values[k], "journal offset", kJournalOffsetFields);
    if (!entry) return plat::fail(entry.error());
    auto offset = json::required(*entry, 0, "offset", json::as_u64);
    if (!offset) return plat::fail(offset.error());
    std::optional<FileMark> mark;
    if (const json::Value* m = (*entry)[1]; m != nullptr && !m->is_null()) {
      auto read = read_mark(*m);
      if (!read) return plat::fail(read.error());
      mark = std::move(*read);
    }
    entries.offsets.push_back({offsets->keys[k], *offset, std::move(mark)});
  }
  if (const json::Value* c = (*rec)[2]; c != nullptr && !c->is_null()) {
    auto codex = read_codex(*c);
    if (!codex) return plat::fail(codex.error());
    entries.codex = std::move(*codex);
  }
  if (const json::Value* record = (*rec)[3]; record != nullptr && !record->is_null()) {
    auto text = json::as_string(*record);
    if (!text) return plat::fail(text.error());
    auto gone = parse_gone_record(*text);
    if (!gone) return plat::fail(gone.error());
    gone->entries.codex = std::move(entries.codex);
    // The returned ids can be ignored here, because keep_gone_file has already noted them in
    // changed_.
    state.keep_gone_file(*file, std::move(*gone));
    return {};
  }
  // A line replaces all entries of its file instead of adding to them, so replaying it twice gives
  // the same result and the last line for a file decides.
  state.replace_file(*file, std::move(entries));
  return {};
}

}  // namespace

// Reads the snapshot text alone; the journal is added by load. The codex state of a gone file is
// stored in a map of its own and joined to its record by id. An id found only in that map is
// ignored.
plat::Result<BackfillState> BackfillState::parse(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return plat::fail(doc.error());
  auto rec = json::Record::read(*doc, "struct BackfillState", kStateFields);
  if (!rec) return plat::fail(rec.error());
  BackfillState s;
  if (auto st = read_map(*(*rec)[0], read_topic, s.topics); !st) return plat::fail(st.error());
  if (const json::Value* codex = (*rec)[1]) {
    if (auto st = read_map(*codex, read_codex, s.codex_files); !st) return plat::fail(st.error());
  }
  std::unordered_map<std::string, GoneFile> gone;
  if (const json::Value* files = (*rec)[2]) {
    const auto read_record = [](const json::Value& v) -> plat::Result<GoneFile> {
      auto text = json::as_string(v);
      if (!text) return plat::fail(text.error());
      return parse_gone_record(*text);
    };
    if (auto st = read_map(*files, read_record, gone); !st) return plat::fail(st.error());
  }
  std::unordered_map<std::string, CodexResumeState> gone_codex;
  if (const json::Value* codex = (*rec)[3]) {
    if (auto st = read_map(*codex, read_codex, gone_codex); !st) return plat::fail(st.error());
  }
  for (auto& [id, record] : gone) {
    if (auto c = gone_codex.find(id); c != gone_codex.end()) record.entries.codex = std::move(c->second);
    s.gone_.put(id, std::move(record));
  }
  return s;
}

plat::Result<BackfillState> BackfillState::load(const std::filesystem::path& path) {
  struct stat st {};
  // Without a snapshot the state is empty and a journal lying beside it is not looked at, since
  // there is nothing it could continue.
  if (::stat(path.c_str(), &st) != 0) return BackfillState{};
  auto text = plat::read_bounded_text_file(path, kStateFileLimit);
  if (!text) return plat::fail(text.error());
  auto state = parse(*text);
  if (!state) return state;
  state->replay_journal(path, *text);
  return state;
}

// Counts entries, not files: a file with offsets in two topics and a codex state counts three
// times. journal_limit needs this, as each of them takes up room in the snapshot.
std::uint64_t BackfillState::entries() const {
  std::uint64_t n = codex_files.size();
  for (const auto& [name, t] : topics) n += t.file_offsets.size();
  return n;
}

// Scales the snapshot's size to the present number of entries. Example: a snapshot of 100000 bytes
// with 100 entries and 200 gone files has 25600 bytes put down to gone files and 74400 / 100 = 744
// per entry; with 120 entries and 200 gone files now, the limit is 744 * 120 + 25600 = 114880, or
// kJournalFloorBytes if that is larger.
std::uint64_t BackfillState::journal_limit() const {
  // About the size the snapshot would have now: with files gone, a journal of their drops must not
  // outgrow what is left. A gone file's line is about this long.
  constexpr std::uint64_t kGoneFileBytes = 128;
  // The numbers are unsigned: without the minimum, many gone files in a small snapshot would make
  // the subtraction below wrap round to a huge value.
  const std::uint64_t gone_bytes = std::min(journal_.snapshot_bytes, journal_.snapshot_gone * kGoneFileBytes);
  const std::uint64_t per_entry =
      (journal_.snapshot_bytes - gone_bytes) / std::max<std::uint64_t>(1, journal_.snapshot_entries);
  return std::max(kJournalFloorBytes,
                  std::max(per_entry, std::uint64_t{64}) * entries() + kGoneFileBytes * gone_.size());
}

// Expects the state just parsed from `snapshot`, so the sizes and counts are taken before any line
// is applied. Each early return leaves journal_ without a path; the state is then the plain
// snapshot, and the next save writes a new one instead of appending.
void BackfillState::replay_journal(const std::filesystem::path& path, std::string_view snapshot) {
  journal_ = {};
  journal_.snapshot_bytes = snapshot.size();
  journal_.snapshot_entries = entries();
  journal_.snapshot_gone = gone_.size();
  auto text = plat::read_regular_file(state_journal_path(path), kStateFileLimit);
  if (!text) return;
  std::string_view rest(*text);
  const auto next_line = [&]() -> std::optional<std::string_view> {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // a line cut short by a crash: not there
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    return line;
  };
  auto header = next_line();
  if (!header) return;
  auto doc = json::parse(*header);
  if (!doc) return;
  auto rec = json::Record::read(*doc, "journal header", kJournalHeaderFields);
  if (!rec) return;
  auto continues = json::required(*rec, 0, "snapshot", json::as_string);
  // A journal of another snapshot (one replaced since) says nothing about this one.
  if (!continues || *continues != snapshot_name(snapshot)) return;
  // Counts the bytes up to the end of the last line applied, newlines included.
  std::uint64_t good = header->size() + 1;
  while (auto line = next_line()) {
    // A damaged line ends the journal: the later changes are lost, which reads their files again
    // from earlier offsets, never past what was sent.
    if (!apply_journal_line(*this, *line)) break;
    good += line->size() + 1;
  }
  // Replaying goes through the same setters as live changes and so fills changed_, but these
  // changes are on disk already and must not be appended again.
  changed_.clear();
  journal_.path = path;
  journal_.bytes = good;
  // False when a damaged or cut line follows the good ones, since a line appended behind it would
  // never be reached on replay. Example: a header of 32 bytes, one line of 200 and 50 bytes of a
  // cut line give good = 232 against a size of 282, so the next save writes a snapshot.
  journal_.whole = good == text->size();
}

// Lets a writer start with an empty state when the stored one cannot be loaded. The old file is
// renamed first, for example "state.json" to "state.json.unreadable-1700000000", so that the next
// save does not replace it. `error` is set in that case, and `moved_to` only if the rename worked.
WriterStateLoad load_state_for_writer(const std::filesystem::path& path) {
  WriterStateLoad out;
  auto loaded = BackfillState::load(path);
  if (loaded) {
    out.state = std::move(*loaded);
    return out;
  }
  out.error = loaded.error();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  std::filesystem::path aside = path;
  aside += ".unreadable-" + std::to_string(secs);
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (!ec) out.moved_to = aside;
  return out;
}

// The order of the keys follows the hash maps and may differ between two runs with equal contents.
// That does not matter to the journal, which names the hash of the text as written. The two gone
// maps are left out when there are no gone files.
std::string BackfillState::to_json() const {
  json::OrderedJson root;
  root["topics"] = json::OrderedJson::object();
  for (const auto& [name, t] : topics) {
    json::OrderedJson tj;
    tj["backfill_complete"] = t.backfill_complete;
    tj["backfill_completed_at"] = opt_text(t.backfill_completed_at);
    tj["file_offsets"] = json::OrderedJson::object();
    for (const auto& [file, off] : t.file_offsets) tj["file_offsets"][file] = off;
    tj["file_identities"] = json::OrderedJson::object();
    for (const auto& [file, m] : t.file_marks) tj["file_identities"][file] = mark_json(m);
    root["topics"][name] = std::move(tj);
  }
  root["codex_files"] = json::OrderedJson::object();
  for (const auto& [file, c] : codex_files) root["codex_files"][file] = codex_json(c);
  if (!gone_.empty()) {
    // One line per gone file: they may be many.
    root["gone_files"] = json::OrderedJson::object();
    root["gone_codex_files"] = json::OrderedJson::object();
    for (const auto& [id, gone] : gone_.all()) {
      root["gone_files"][id] = gone_record_text(gone);
      if (gone.entries.codex) root["gone_codex_files"][id] = codex_json(*gone.entries.codex);
    }
  }
  return json::to_pretty(root);
}

plat::Status BackfillState::save(const std::filesystem::path& path) {
  // Before the lines are built, because ids that expire now are added to changed_ and so leave the
  // file in this same save.
  expire_gone_files(seconds_since_epoch());
  if (path.has_parent_path()) {
    if (auto st = plat::create_dirs(path.parent_path()); !st) return st;
  }
  // The changes go on the end of the journal while it continues the snapshot on disk and is not
  // larger than the snapshot would be.
  if (journal_.path == path && journal_.whole) {
    std::string lines;
    // Each line is built from the present state, so a file changed many times since the last save
    // costs one line.
    for (const auto& file : changed_) lines += journal_line(*this, file);
    if (lines.empty()) return {};
    // Past the limit nothing is appended and control falls through to compact; the snapshot
    // written there contains the pending changes too.
    if (journal_.bytes + lines.size() <= journal_limit()) {
      auto st = plat::append_synced(state_journal_path(path), lines, 0600);
      if (!st) {
        journal_.whole = false;  // it may end in part of these lines: the next save starts anew
        return st;
      }
      journal_.bytes += lines.size();
      last_save_bytes_ = lines.size();
      changed_.clear();
      return {};
    }
  }
  return compact(path);
}

plat::Status BackfillState::compact(const std::filesystem::path& path) {
  // The journal is started anew after the snapshot, so that a crash between the two leaves a journal
  // that names the old snapshot, which the new one ignores.
  const std::string text = to_json();
  std::filesystem::path tmp = path;
  tmp.replace_extension("json.tmp");
  // On failure neither journal_ nor changed_ has been touched, so the old snapshot and its journal
  // still belong together and the changes wait for the next save.
  if (auto st = plat::atomic_replace(path, text, 0600, tmp); !st) return st;
  // Reset before the new journal exists: if writing that fails, journal_ has no path and the next
  // save cannot append to a journal of the old snapshot.
  journal_ = {};
  journal_.snapshot_bytes = text.size();
  journal_.snapshot_entries = entries();
  journal_.snapshot_gone = gone_.size();
  changed_.clear();
  // Hashes the very bytes just written, which are what load passes to replay_journal. The doubled
  // braces are fmt's way to print single ones.
  const std::string header = fmt::format("{{\"snapshot\":\"{}\"}}\n", snapshot_name(text));
  std::filesystem::path journal_tmp = state_journal_path(path);
  journal_tmp += ".tmp";
  last_save_bytes_ = text.size();
  if (auto st = plat::atomic_replace(state_journal_path(path), header, 0600, journal_tmp); !st) {
    return {};  // the snapshot holds everything; the next save writes one again
  }
  last_save_bytes_ += header.size();
  journal_.path = path;
  journal_.bytes = header.size();
  journal_.whole = true;
  return {};
}

// An unknown topic or file gives 0, the same as a file of which nothing has been read yet.
std::uint64_t BackfillState::file_offset(const std::string& topic, const std::string& file) const {
  auto t = topics.find(topic);
  if (t == topics.end()) return 0;
  auto f = t->second.file_offsets.find(file);
  return f == t->second.file_offsets.end() ? 0 : f->second;
}

// The pointer leads into this state's own map. It ends with the mark, so it must not be kept
// across a call that drops or moves the file or sets its offset without a mark.
const FileMark* BackfillState::file_mark(const std::string& topic, const std::string& file) const {
  auto t = topics.find(topic);
  if (t == topics.end()) return nullptr;
  auto m = t->second.file_marks.find(file);
  return m == t->second.file_marks.end() ? nullptr : &m->second;
}

// Sets offset and mark together: with no `mark` the old one is erased, because it described the
// file at an earlier offset. A file that gets an entry is present again, so its gone record is
// dropped and no file is held in both tables.
void BackfillState::set_file_offset(const std::string& topic, const std::string& file, std::uint64_t offset,
                                    const FileMark* mark) {
  changed_.insert(file);
  forget_gone_file(file);
  TopicState& t = topics[topic];
  t.file_offsets[file] = offset;
  if (mark) t.file_marks[file] = *mark;
  else t.file_marks.erase(file);
}

void BackfillState::set_codex_file(const std::string& file, CodexResumeState resume) {
  changed_.insert(file);
  forget_gone_file(file);
  codex_files[file] = std::move(resume);
}

// Changes the device and inode in marks that exist and leaves offset, head and tail alone. A mark
// that already has both numbers is skipped without touching changed_, so repeated calls cause no
// writes.
void BackfillState::set_file_identity(const std::string& file, std::uint64_t device, std::uint64_t inode) {
  for (auto& [name, t] : topics) {
    auto m = t.file_marks.find(file);
    if (m == t.file_marks.end() || (m->second.device == device && m->second.inode == inode)) continue;
    m->second.device = device;
    m->second.inode = inode;
    changed_.insert(file);
  }
}

// Returns copies, which lets callers drop the file and still use the result. The offsets decide
// which topics are listed; a mark without an offset is passed over.
BackfillState::FileEntries BackfillState::file_entries(const std::string& file) const {
  FileEntries entries;
  for (const auto& [name, t] : topics) {
    auto o = t.file_offsets.find(file);
    if (o == t.file_offsets.end()) continue;
    auto m = t.file_marks.find(file);
    entries.offsets.push_back(
        {name, o->second, m == t.file_marks.end() ? std::nullopt : std::optional<FileMark>(m->second)});
  }
  // In the order of their topics, whatever the order of the maps: the same entries read the same.
  std::sort(entries.offsets.begin(), entries.offsets.end(),
            [](const FileEntries::Offset& a, const FileEntries::Offset& b) { return a.topic < b.topic; });
  if (auto c = codex_files.find(file); c != codex_files.end()) entries.codex = c->second;
  return entries;
}

// Drops first, so that topics missing from `entries` lose the file instead of keeping an old
// offset. `entries` is taken by value and therefore survives the drop.
void BackfillState::replace_file(const std::string& file, FileEntries entries) {
  drop_file(file);
  for (auto& o : entries.offsets) set_file_offset(o.topic, file, o.offset, o.mark ? &*o.mark : nullptr);
  if (entries.codex) set_codex_file(file, std::move(*entries.codex));
}

// Moves a file's entries from the live maps to the gone table. With a mark in topic A and none in
// topic B, only A's offset is kept; if no offset qualifies, the codex state is dropped as well.
// The result lists the ids that the table forgot. Two names end up in changed_: the path, whose
// line is now empty, and the id with its record.
std::vector<std::string> BackfillState::set_file_gone(const std::string& file, std::int64_t now) {
  if (!tracks(file)) return {};  // gone already, or never read
  FileEntries entries = file_entries(file);
  drop_file(file);
  // Only what a mark can tell again is worth keeping: an offset without one could be another file's.
  std::erase_if(entries.offsets,
                [](const FileEntries::Offset& o) { return !o.mark || !fits_gone_record(*o.mark, o.offset); });
  if (entries.offsets.empty()) return {};
  // The file system may give the inode number of a deleted file to another one, so the pair must
  // no longer identify this file; head and tail stay. Each mark is known to be set, as the filter
  // above removed the offsets without one.
  for (auto& o : entries.offsets) o.mark->device = o.mark->inode = 0;
  return keep_gone_file(gone_file_id(file), GoneFile{now, std::move(entries)});
}

std::vector<std::string> BackfillState::keep_gone_file(const std::string& id, GoneFile gone) {
  changed_.insert(id);
  return note_forgotten(gone_.put(id, std::move(gone)));
}

void BackfillState::forget_gone_file(const std::string& file) {
  if (const std::string id = gone_file_id(file); gone_.erase(id)) changed_.insert(id);
}

std::vector<std::string> BackfillState::expire_gone_files(std::int64_t now) {
  return note_forgotten(gone_.expire(now));
}

// Ids pushed out or expired must reach the journal too. Their lines come out empty, and on replay
// drop_file erases the old record; without them a forgotten file would be back after the next
// load.
std::vector<std::string> BackfillState::note_forgotten(std::vector<std::string> files) {
  changed_.insert(files.begin(), files.end());
  return files;
}

// `from` may be a path or a gone id. For an id the entries are copied before the erase, since
// `gone` points into the table. Marks that come back this way still have device and inode 0 until
// set_file_identity fills them in.
void BackfillState::move_file(const std::string& from, const std::string& to) {
  FileEntries entries;
  if (const GoneFile* gone = gone_.find(from)) {
    entries = gone->entries;  // a gone file come back
    gone_.erase(from);
    changed_.insert(from);
  } else if (from == to) {
    return;
  } else {
    entries = file_entries(from);
    drop_file(from);
  }
  replace_file(to, std::move(entries));
}

// Notes the name even if nothing was stored under it, which at worst costs an empty journal line.
// Replay also comes here with gone ids, hence the erase from the gone table.
void BackfillState::drop_file(const std::string& file) {
  changed_.insert(file);
  if (is_gone_file_id(file)) gone_.erase(file);
  for (auto& [name, t] : topics) {
    t.file_offsets.erase(file);
    t.file_marks.erase(file);
  }
  codex_files.erase(file);
}

// Looks at live entries only. A file that is just in the gone table is not tracked, so a second
// set_file_gone leaves its record and time unchanged.
bool BackfillState::tracks(const std::string& file) const {
  for (const auto& [name, t] : topics) {
    if (t.file_offsets.count(file) != 0) return true;
  }
  return codex_files.count(file) != 0;
}

std::int64_t seconds_since_epoch() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Replaces the last extension: "state.json" gives "state.journal" in the same directory.
std::filesystem::path state_journal_path(const std::filesystem::path& state_path) {
  std::filesystem::path p = state_path;
  p.replace_extension("journal");
  return p;
}

// The lock has a file of its own because saving replaces the state file, and a lock on that would
// stay with the replaced one.
std::filesystem::path state_lock_path(const std::filesystem::path& state_path) {
  std::filesystem::path p = state_path;
  p.replace_extension("lock");
  return p;
}

// Three outcomes: an error when the directory or the lock file fails, an empty optional when
// another process holds the lock, or the lock itself. It does not wait.
plat::Result<std::optional<StateLock>> open_state_lock(const std::filesystem::path& state_path) {
  const auto lock_path = state_lock_path(state_path);
  if (lock_path.has_parent_path()) {
    if (auto st = plat::create_dirs(lock_path.parent_path()); !st) return plat::fail(st.error());
  }
  return plat::FileLock::try_acquire(lock_path);
}

// For callers that cannot go on without the lock: the empty result becomes an error of kind Lock,
// which keeps "held by another process" apart from a file system failure.
plat::Result<StateLock> open_state_lock_or_fail(const std::filesystem::path& state_path) {
  auto r = open_state_lock(state_path);
  if (!r) return plat::fail(r.error());
  if (!r->has_value()) return plat::fail(plat::Error(kStateLockHeldMessage, plat::ErrorKind::Lock));
  return std::move(**r);
}

}  // namespace tw
