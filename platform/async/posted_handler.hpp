#pragma once
// A completion handler held in a type-erased, move-only box, to be completed later from any thread
// by posting it to its own executor. While the box holds the handler it keeps that executor's
// work count up, so a runtime does not run out of work while a coroutine waits on another thread.

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <memory>
#include <tuple>
#include <utility>

namespace plat {

template <typename... Args>
class PostedHandler {
 public:
  PostedHandler() = default;
  // `fallback` serves when the handler has no executor of its own.
  template <typename Handler>
  PostedHandler(Handler handler, const asio::any_io_executor& fallback)
      : impl_(std::make_unique<Impl<Handler>>(std::move(handler), fallback)) {}

  explicit operator bool() const { return impl_ != nullptr; }

  // Posts the handler with `args` to its executor; the box is empty afterwards. Does nothing when
  // the box is empty.
  void post(Args... args) {
    if (!impl_) return;
    auto impl = std::move(impl_);
    impl->post(std::tuple<Args...>(std::move(args)...));
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post(std::tuple<Args...> args) = 0;
  };

  template <typename Handler>
  struct Impl final : Base {
    Impl(Handler h, const asio::any_io_executor& fallback)
        : executor(asio::prefer(asio::any_io_executor(asio::get_associated_executor(h, fallback)),
                                asio::execution::outstanding_work.tracked)),
          handler(std::move(h)) {}

    void post(std::tuple<Args...> args) override {
      asio::post(executor, [h = std::move(handler), a = std::move(args)]() mutable {
        std::apply([&h](auto&&... values) { h(std::move(values)...); }, std::move(a));
      });
    }

    asio::any_io_executor executor;
    Handler handler;
  };

  std::unique_ptr<Base> impl_;
};

}  // namespace plat
