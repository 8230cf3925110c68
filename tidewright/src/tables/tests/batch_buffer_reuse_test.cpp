// Batches are written into pooled memory that earlier batches used: a batch built into such reused
// (dirty) buffers must be the batch built into fresh memory, value for value and byte for byte.

#include <gtest/gtest.h>

#include "platform/arrow/buffer_pool.hpp"
#include "platform/arrow/ipc_stream.hpp"
#include "tidewright/src/tables/record_batch_dispatch.hpp"
#include "tidewright/src/tables/table_catalog.hpp"

using namespace tw;

namespace {

const std::string kWide = "caf\u00e9 \u2014 na\u00efve \u2713 \U0001F600";  // two-, three- and four-byte characters

// Per table: a bare record (optional fields absent, text empty, numbers zero) and a filled one with
// multi-byte text, an empty optional text and some present optional values.
std::vector<SessionRecord> records_of_every_table() {
  std::vector<SessionRecord> out;
  auto both = [&out](auto bare, auto fill) {
    out.emplace_back(bare);
    fill(bare);
    out.emplace_back(bare);
  };
  both(SessionRecord::Conversation{}, [](auto& r) {
    r.session_id = kWide;
    r.content_text = kWide + kWide;
    r.role = "";
    r.is_sidechain = true;
    r.is_subagent = false;
    r.input_tokens = -7;
  });
  both(SessionRecord::ToolCall{}, [](auto& r) {
    r.tool_name = kWide;
    r.tool_input_json = "";
    r.tool_result_is_error = false;
    r.duration_ms = 12;
  });
  both(SessionRecord::Session{}, [](auto& r) {
    r.event_type = kWide;
    r.git_branch = "";
    r.total_cost_usd = 0.25;
  });
  both(SessionRecord::DebugLog{}, [](auto& r) {
    r.log_message = kWide;
    r.log_component = "";
  });
  both(SessionRecord::Telemetry{}, [](auto& r) {
    r.metadata_json = kWide;
    r.is_interactive = true;
  });
  both(SessionRecord::FileEdit{}, [](auto& r) {
    r.file_path = kWide;
    r.version = 3;
    r.lines_added = 40;
  });
  both(SessionRecord::Cost{}, [](auto& r) {
    r.model = kWide;
    r.output_tokens = 9;
    r.total_cost_usd = 1.5;
  });
  both(SessionRecord::Prompt{}, [](auto& r) {
    r.prompt_text = kWide;
    r.has_pasted_content = false;
    r.project_path = "";
  });
  both(SessionRecord::Activity{}, [](auto& r) {
    r.date_str = kWide;
    r.session_count = 2;
  });
  both(SessionRecord::Subagent{}, [](auto& r) {
    r.agent_type = kWide;
    r.duration_ms = 5;
  });
  both(SessionRecord::Task{}, [](auto& r) {
    r.title = kWide;
    r.blocks = "";
    r.status = "open";
  });
  return out;
}

std::vector<std::uint8_t> ipc_bytes(const plat::arrow::RecordBatchPtr& batch) {
  auto bytes = plat::arrow::write_ipc_stream(batch->schema(), {batch});
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::vector<std::uint8_t>();
}

// Fills the shared pool with blocks of a topic's batch whose every byte is 0xFF-ish text and whose
// optional values are all present, then lets them go back.
void dirty_pool_with(std::string_view topic, const std::vector<SessionRecord>& records) {
  std::vector<SessionRecord> noisy;
  for (int i = 0; i < 64; ++i) {
    for (const auto& r : records) noisy.push_back(r);
  }
  auto batch = build_record_batch(topic, noisy);
  ASSERT_TRUE(batch) << batch.error().message();
}

}  // namespace

TEST(BatchBufferReuse, ReusedBuffersGiveTheFreshBatchForEveryTable) {
  const auto records = records_of_every_table();
  auto& pool = *plat::arrow::BufferPool::shared();
  for (const auto topic : TABLE_TOPICS) {
    std::vector<SessionRecord> rows;
    for (const auto& r : records) {
      if (topic_of(r) == topic) rows.push_back(r);
    }
    ASSERT_EQ(rows.size(), 2u) << topic;
    // Bare row first, then filled, then bare again: nulls before and after values.
    rows.push_back(rows.front());

    pool.trim();
    auto fresh = build_record_batch(topic, rows);
    ASSERT_TRUE(fresh) << topic << ": " << fresh.error().message();
    const auto fresh_bytes = ipc_bytes(*fresh);

    // The filled row many times over leaves long, non-zero bytes in the pool's blocks.
    dirty_pool_with(topic, {rows[1]});
    const std::size_t kept = pool.kept_bytes();
    ASSERT_GT(kept, 0u) << topic;
    auto reused = build_record_batch(topic, rows);
    ASSERT_TRUE(reused) << topic << ": " << reused.error().message();
    EXPECT_LT(pool.kept_bytes(), kept) << topic << ": the batch was not built into kept blocks";

    EXPECT_TRUE((*reused)->equals(**fresh)) << topic << "\n" << (*reused)->to_string() << "\n" << (*fresh)->to_string();
    EXPECT_EQ(ipc_bytes(*reused), fresh_bytes) << topic;
    EXPECT_EQ((*reused)->num_rows(), 3) << topic;
  }

  // An empty batch from dirty blocks is still empty.
  dirty_pool_with("claude.tasks", records);
  auto empty = build_record_batch("claude.tasks", {});
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->num_rows(), 0);
  pool.trim();
  auto empty_fresh = build_record_batch("claude.tasks", {});
  ASSERT_TRUE(empty_fresh);
  EXPECT_EQ(ipc_bytes(*empty), ipc_bytes(*empty_fresh));
}

TEST(BatchBufferReuse, InvalidTextIsRefusedWhateverThePoolHolds) {
  SessionRecord::Prompt good;
  good.prompt_text = kWide;
  // A value ending inside a character, followed by one starting with its continuation: the bytes
  // together are valid UTF-8, each value on its own is not.
  SessionRecord::Prompt cut = good, rest = good;
  cut.prompt_text = "\xE2\x80";
  rest.prompt_text = "\x94 tail";
  const std::vector<SessionRecord> records = {SessionRecord(good), SessionRecord(cut), SessionRecord(rest)};
  dirty_pool_with("claude.prompts", {SessionRecord(good)});
  auto batch = build_record_batch("claude.prompts", records);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message(), "Utf8 value at index 1 is not valid UTF-8");
}
