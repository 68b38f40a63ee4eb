#include "platform/appkit/application.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/flush_at_exit.h"

namespace appkit {

ApplicationDelegate::~ApplicationDelegate() = default;
void ApplicationDelegate::applicationWillFinishLaunching(const fnd::Notification&) {}
void ApplicationDelegate::applicationDidFinishLaunching(const fnd::Notification&) {}
void ApplicationDelegate::applicationWillBecomeActive(const fnd::Notification&) {}
void ApplicationDelegate::applicationDidBecomeActive(const fnd::Notification&) {}
void ApplicationDelegate::applicationWillResignActive(const fnd::Notification&) {}
void ApplicationDelegate::applicationDidResignActive(const fnd::Notification&) {}
void ApplicationDelegate::applicationWillTerminate(const fnd::Notification&) {}
TerminateReply ApplicationDelegate::applicationShouldTerminate(Application&) {
  return TerminateReply::kTerminateNow;
}
bool ApplicationDelegate::applicationShouldTerminateAfterLastWindowClosed(Application&) {
  return false;
}
bool ApplicationDelegate::applicationSupportsSecureRestorableState(Application&) { return false; }
void ApplicationDelegate::applicationOpenURLs(Application&, const std::vector<std::string>&) {}

Application::Application(fnd::NotificationCenter* center)
    : center_(center ? center : &fnd::NotificationCenter::defaultCenter()) {}

Application::~Application() = default;

std::shared_ptr<Application> Application::create(fnd::NotificationCenter* center) {
  return std::shared_ptr<Application>(new Application(center));
}

Application& Application::sharedApplication() {
  // Never destroyed: windows and blocks may reach it during exit.
  static std::shared_ptr<Application>* shared = new std::shared_ptr<Application>(create());
  return **shared;
}

void Application::setDelegate(std::shared_ptr<ApplicationDelegate> delegate) {
  delegate_ = std::move(delegate);
}

void Application::addWindow(const std::shared_ptr<Window>& window) {
  if (!window || window->isClosed()) return;
  if (std::find(windows_.begin(), windows_.end(), window) != windows_.end()) return;
  windows_.push_back(window);
  window->application_ = weak_from_this();
}

std::shared_ptr<Window> Application::keyWindow() const {
  for (const auto& window : windows_) {
    if (window->isKeyWindow()) return window;
  }
  return nullptr;
}

void Application::announce(const char* name,
                           void (ApplicationDelegate::*hook)(const fnd::Notification&),
                           const fnd::Dictionary& userInfo) {
  const fnd::Notification notification{name, this, userInfo};
  if (const std::shared_ptr<ApplicationDelegate> delegate = delegate_) {
    ((*delegate).*hook)(notification);
  }
  center_->post(notification);
}

void Application::finishLaunching(const fnd::Dictionary& launchOptions) {
  if (finishedLaunching_ || terminated_) return;
  announce(kApplicationWillFinishLaunchingNotification,
           &ApplicationDelegate::applicationWillFinishLaunching, launchOptions);
  finishedLaunching_ = true;
  announce(kApplicationDidFinishLaunchingNotification,
           &ApplicationDelegate::applicationDidFinishLaunching, launchOptions);
}

void Application::run() {
  if (terminated_ || running_) return;
  finishLaunching();
  running_ = true;
  // The run loop may also be stopped by others; only termination ends the application's run.
  while (!terminated_) dispatch::RunLoop::main().run();
  running_ = false;
}

void Application::terminate() {
  if (terminated_) return;
  if (const std::shared_ptr<ApplicationDelegate> delegate = delegate_) {
    if (delegate->applicationShouldTerminate(*this) == TerminateReply::kTerminateCancel) return;
  }
  announce(kApplicationWillTerminateNotification, &ApplicationDelegate::applicationWillTerminate);
  // The work the process accepted finishes, then what it has not yet written reaches the disk:
  // after this announcement it may end at any time, without running its exit handlers.
  FinishAcceptedWork();
  fnd::RunFlushes();
  terminated_ = true;
  if (running_) dispatch::RunLoop::main().stop();
}

void FinishAcceptedWork(double seconds) {
  // The bound counts from the first call: a later exit path that calls again (the process's own
  // exit after the application terminated) gets only what is left of it.
  static std::mutex mu;
  static std::optional<std::chrono::steady_clock::time_point> deadline;  // Guarded by mu.
  // Whether what was left has been said: a later exit path finds the same items left and must
  // not say it again. Guarded by mu.
  static bool reported = false;
  double remaining = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    const auto now = std::chrono::steady_clock::now();
    if (!deadline) {
      deadline = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(std::max(seconds, 0.0)));
    }
    remaining = std::chrono::duration<double>(*deadline - now).count();
  }
  const std::vector<fnd::DrainLeft> lefts = fnd::RunDrains(std::max(remaining, 0.0));
  {
    std::lock_guard<std::mutex> lock(mu);
    if (lefts.empty() || reported) return;
    reported = true;
  }
  for (const fnd::DrainLeft& left : lefts) {
    std::fprintf(stderr,
                 "application: %zu item(s) of \"%s\" still waiting after %g s; ending without "
                 "them\n",
                 left.items, left.what.c_str(), seconds);
  }
}

void Application::activate() {
  if (active_ || terminated_) return;
  announce(kApplicationWillBecomeActiveNotification,
           &ApplicationDelegate::applicationWillBecomeActive);
  active_ = true;
  announce(kApplicationDidBecomeActiveNotification,
           &ApplicationDelegate::applicationDidBecomeActive);
}

void Application::resignActive() {
  if (!active_ || terminated_) return;
  announce(kApplicationWillResignActiveNotification,
           &ApplicationDelegate::applicationWillResignActive);
  if (auto key = keyWindow()) key->resignKeyWindow();
  active_ = false;
  announce(kApplicationDidResignActiveNotification,
           &ApplicationDelegate::applicationDidResignActive);
}

void Application::openURLs(const std::vector<std::string>& urls) {
  if (terminated_ || urls.empty()) return;
  if (const std::shared_ptr<ApplicationDelegate> delegate = delegate_) {
    delegate->applicationOpenURLs(*this, urls);
  }
}

void Application::windowDidClose(Window* window) {
  auto it = std::find_if(windows_.begin(), windows_.end(),
                         [window](const auto& w) { return w.get() == window; });
  if (it == windows_.end()) return;
  const std::shared_ptr<Window> closed = *it;  // Released after the list no longer holds it.
  windows_.erase(it);
  if (!windows_.empty()) return;
  // As on the platform, the check comes after the close, from the main queue.
  dispatch::Queue::main()->async([weak = weak_from_this()] {
    if (auto app = weak.lock()) app->terminateIfLastWindowClosed();
  });
}

void Application::terminateIfLastWindowClosed() {
  if (terminated_ || !windows_.empty()) return;
  const std::shared_ptr<ApplicationDelegate> delegate = delegate_;
  if (delegate && delegate->applicationShouldTerminateAfterLastWindowClosed(*this)) terminate();
}

}  // namespace appkit
