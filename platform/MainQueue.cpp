#include "platform/MainQueue.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <mutex>

#include "platform/EventLoop.h"

namespace kst {
namespace {

std::mutex gMainMutex;
// Never destroyed: server and network threads may still post while static
// destructors run at exit.
std::shared_ptr<Executor>& gMain = *new std::shared_ptr<Executor>();

}  // namespace

std::shared_ptr<Executor> MainQueue::current() {
  std::lock_guard lock(gMainMutex);
  if (!gMain) {
    auto loop = std::make_shared<EventLoop>("kst-main");
    loop->start();
    gMain = loop;
  }
  return gMain;
}

Executor& MainQueue::get() { return *current(); }

void MainQueue::install(std::shared_ptr<Executor> executor) {
  std::lock_guard lock(gMainMutex);
  gMain = std::move(executor);
}

void MainQueue::reset() {
  std::shared_ptr<Executor> old;
  {
    std::lock_guard lock(gMainMutex);
    old.swap(gMain);
  }
}

void WorkerPool::post(Task task) {
  // Never destroyed: work may still be queued when static destructors run.
  static auto* pool = new boost::asio::thread_pool(4);
  boost::asio::post(*pool, std::move(task));
}

}  // namespace kst
