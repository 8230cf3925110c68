#include "tidewright/src/app/run_pipeline.hpp"

#include <csignal>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/signal_set.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "platform/async/bounded_channel.hpp"
#include "tidewright/src/hooks/hook_server.hpp"
#include "tidewright/src/ingestion/consumer.hpp"
#include "tidewright/src/ingestion/watcher.hpp"

namespace tw {

namespace {

enum class Ended { HookServer, Watcher, Consumer, Interrupt };
using Events = plat::BoundedChannel<Ended>;

void report(const std::shared_ptr<Events>& events, Ended what) {
  Ended e = what;
  (void)events->try_send(e);
}

constexpr auto kConsumerShutdownWait = std::chrono::seconds(30);
constexpr auto kWatcherShutdownWait = std::chrono::seconds(5);

// Waits until `wanted` is reported or `deadline` passes; other reports are taken along the way.
asio::awaitable<bool> wait_for(Events& events, Ended wanted, bool& seen, std::chrono::steady_clock::time_point deadline,
                               bool& watcher_ended) {
  while (!seen) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return false;
    Events::Received r = co_await events.receive_for(deadline - now);
    if (auto* e = std::get_if<Ended>(&r)) {
      if (*e == Ended::Watcher) watcher_ended = true;
      if (*e == wanted) seen = true;
    } else if (std::holds_alternative<Events::Closed>(r)) {
      co_return false;
    }
  }
  co_return true;
}

}  // namespace

asio::awaitable<plat::Status> run_pipeline(const Config& config, SharedSender sender, bool persist_state) {
  auto executor = co_await asio::this_coro::executor;
  auto records = std::make_shared<RecordChannel>(kRecordChannelCapacity);
  auto paths = std::make_shared<PathQueue>(kPathQueueCapacity);
  auto ledger = std::make_shared<DeliveryLedger>();
  auto events = std::make_shared<Events>(16);
  // While watching, batches the server did not confirm are sent again rather than given up.
  sender->set_redelivery(true);

  // 1. The hook receiver, on threads of its own.
  const std::uint16_t port = config.collector.hooks_port;
  std::jthread hook([port, events](std::stop_token stop) {
    run_hook_task(port, stop);
    report(events, Ended::HookServer);
  });

  // 2. The file watcher, with its own copy of the configuration.
  auto watcher = std::make_shared<FileWatcher>(config, persist_state);
  asio::co_spawn(
      asio::make_strand(executor),
      [watcher, paths, records, ledger, events]() -> asio::awaitable<void> {
        auto st = co_await watcher->run(paths, records, ledger);
        if (!st) spdlog::error("File watcher error: {}", st.error().message());
        report(events, Ended::Watcher);
      },
      asio::detached);

  // 3. The streaming consumer.
  asio::co_spawn(
      asio::make_strand(executor),
      [sender, records, ledger, events, batch = config.collector.batch_size,
       interval = config.collector.flush_interval_ms]() -> asio::awaitable<void> {
        co_await run_consumer(sender, batch, interval, records, ledger);
        report(events, Ended::Consumer);
      },
      asio::detached);

  asio::signal_set signals(executor);
  asio::error_code sig_ec;
  signals.add(SIGINT, sig_ec);
  if (!sig_ec) signals.add(SIGTERM, sig_ec);
  if (sig_ec) {
    report(events, Ended::Interrupt);
  } else {
    signals.async_wait([events](asio::error_code ec, int) {
      if (!ec) report(events, Ended::Interrupt);
    });
  }

  std::optional<Ended> first = co_await events->receive();
  signals.cancel();
  switch (first.value_or(Ended::Interrupt)) {
    case Ended::HookServer: spdlog::info("Hook server stopped"); break;
    case Ended::Watcher: spdlog::info("File watcher stopped"); break;
    case Ended::Consumer: spdlog::info("Consumer stopped"); break;
    case Ended::Interrupt: spdlog::info("Shutting down gracefully..."); break;
  }
  if (first != Ended::Interrupt) {
    // A task ended by itself: the others end with the process.
    hook.detach();
    paths->close();
    co_return plat::Status{};
  }

  // Ctrl-C: stop the watcher and the hook receiver, close the record channel, wait for the consumer.
  hook.request_stop();
  paths->close();
  records->close();
  bool consumer_done = false, watcher_done = false, unused = false;
  const auto deadline = std::chrono::steady_clock::now() + kConsumerShutdownWait;
  if (!co_await wait_for(*events, Ended::Consumer, consumer_done, deadline, watcher_done)) {
    spdlog::error("Consumer shutdown timed out after 30s");
    hook.detach();
    co_return plat::Status{};
  }
  // With the consumer done, every delivered offset can be stored.
  plat::Status saved;
  if (co_await wait_for(*events, Ended::Watcher, watcher_done,
                        std::chrono::steady_clock::now() + kWatcherShutdownWait, unused)) {
    saved = watcher->settle();
  }
  hook.join();
  // Offsets that could not be saved are read and sent again by the next run: the command fails.
  if (!saved) co_return plat::fail(plat::Error("Failed to save state on shutdown: " + saved.error().message()));
  co_return plat::Status{};
}

}  // namespace tw
