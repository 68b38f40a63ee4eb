/*
 * Tests of the application's life from launch to termination, of its windows and active state, and
 * of FinishAcceptedWork. Each fixture makes its own application on a private notification centre
 * and logs every observed notification into the same vector as the recording delegate's hooks, so
 * one ordered log shows both. Blocks queued on the main queue before run() or ApplicationMain()
 * are the first the run loop executes, which lets a test act once the application runs. The
 * fixture's destructor drains the main run loop so blocks a test left queued run before the next
 * test.
 */
#include "platform/appkit/application.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/application_main.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/flush_at_exit.h"
#include "platform/foundation/process_info.h"
#include "platform/foundation/test_home.h"

namespace appkit {
namespace {

// Records every hook in the shared log, prefixed "delegate:".
class RecordingDelegate : public ApplicationDelegate {
 public:
  // The log is not owned and must outlive the delegate; the last-window answer is fixed for the
  // delegate's life.
  RecordingDelegate(std::vector<std::string>* log, bool terminateAfterLastWindow)
      : log_(log), terminateAfterLastWindow_(terminateAfterLastWindow) {}

  void applicationWillFinishLaunching(const fnd::Notification&) override { add("willFinish"); }
  void applicationDidFinishLaunching(const fnd::Notification&) override { add("didFinish"); }
  void applicationWillBecomeActive(const fnd::Notification&) override { add("willBecome"); }
  void applicationDidBecomeActive(const fnd::Notification&) override { add("didBecome"); }
  void applicationWillResignActive(const fnd::Notification&) override { add("willResign"); }
  void applicationDidResignActive(const fnd::Notification&) override { add("didResign"); }
  void applicationWillTerminate(const fnd::Notification&) override { add("willTerminate"); }
  // Logged before answering, so cancelled attempts appear in the log too.
  TerminateReply applicationShouldTerminate(Application&) override {
    add("shouldTerminate");
    return cancelTermination ? TerminateReply::kTerminateCancel : TerminateReply::kTerminateNow;
  }
  bool applicationShouldTerminateAfterLastWindowClosed(Application&) override {
    return terminateAfterLastWindow_;
  }
  void applicationOpenURLs(Application&, const std::vector<std::string>& urls) override {
    for (const auto& url : urls) add("open " + url);
  }

  // Read on each call, so a test can flip it between terminate() calls.
  bool cancelTermination = false;

 private:
  void add(const std::string& what) { log_->push_back("delegate:" + what); }
  std::vector<std::string>* log_;
  const bool terminateAfterLastWindow_;
};

// The window of the shell: installs a content controller while keeping its frame.
class HostWindow : public Window {
 public:
  HostWindow(Rect rect, std::vector<std::string>* log) : Window(rect), log_(log) {}
  // Installing the content controller resizes the window to the controller's size; that size is
  // recorded in resizedTo, then the frame saved beforehand is set back, so the test can see both
  // the resize and the restore.
  void awakeFromNib() override {
    log_->push_back("awakeFromNib");
    auto controller = std::make_shared<ViewController>();
    const Rect saved = frame();
    setContentViewController(controller);
    resizedTo = frame().size;
    setFrame(saved, true);
    Window::awakeFromNib();
  }
  // The frame size right after the controller was installed, before the saved frame came back.
  Size resizedTo;

 private:
  std::vector<std::string>* log_;
};

class ApplicationTest : public ::testing::Test {
 protected:
  ApplicationTest() {
    // Notifications of interest, in the order posted, with the sender checked.
    for (const char* name :
         {kApplicationWillFinishLaunchingNotification, kApplicationDidFinishLaunchingNotification,
          kApplicationWillBecomeActiveNotification, kApplicationDidBecomeActiveNotification,
          kApplicationWillResignActiveNotification, kApplicationDidResignActiveNotification,
          kApplicationWillTerminateNotification, kWindowDidResignKeyNotification,
          kWindowWillCloseNotification}) {
      // rfind(prefix, 0) == 0 is a prefix test: only application notifications must carry the
      // application as sender, since window notifications come from windows.
      observers_.push_back(center_.addObserver(name, nullptr, [this](const fnd::Notification& n) {
        log_.push_back(n.name);
        if (n.name.rfind("NSApplication", 0) == 0) {
          EXPECT_EQ(n.sender, app_.get());
        }
      }));
    }
  }
  // Runs blocks a test left queued (such as the last-window check from windowDidClose) while app_,
  // the centre and the log still exist; members are destroyed only after this body.
  ~ApplicationTest() override { dispatch::RunLoop::main().runUntilIdle(); }

  std::shared_ptr<RecordingDelegate> delegate(bool terminateAfterLastWindow) {
    return std::make_shared<RecordingDelegate>(&log_, terminateAfterLastWindow);
  }

  fnd::ScopedTestHome home_;
  fnd::ScopedProcessInfoOverride processInfo_{{}};
  // Declared before app_ so app_'s initializer can take its address, and destroyed after app_;
  // observers_, declared last, go first.
  fnd::NotificationCenter center_;
  std::shared_ptr<Application> app_ = Application::create(&center_);
  std::vector<std::string> log_;
  std::vector<fnd::NotificationCenter::Observer> observers_;
};

// The queued block closes the only window; windowDidClose queues the last-window check, the
// delegate answers true, terminate() stops the run loop and ApplicationMain returns 0.
// awakeFromNib precedes the launch notifications because windows are made before finishLaunching,
// and no resign-active appears because terminate() does not resign.
TEST_F(ApplicationTest, ClosingTheOnlyWindowEndsApplicationMain) {
  std::shared_ptr<HostWindow> window;
  MainInterface interface;
  interface.makeDelegate = [&] { return delegate(true); };
  interface.makeWindows.push_back([&] {
    window = std::make_shared<HostWindow>(Rect{{100, 200}, {1280, 720}}, &log_);
    return window;
  });
  // The first main-queue block the application runs: the user closes the window.
  dispatch::Queue::main()->async([&] {
    log_.push_back("close");
    window->close();
  });
  // Copied into the process info by ApplicationMain, checked below.
  const char* argv[] = {"quellmark", "--flag"};
  EXPECT_EQ(ApplicationMain(2, argv, interface, app_.get()), 0);

  EXPECT_TRUE(app_->isTerminated());
  EXPECT_FALSE(app_->isRunning());
  EXPECT_TRUE(app_->windows().empty());
  EXPECT_EQ(fnd::ProcessInfo::processInfo().arguments(),
            (std::vector<std::string>{"quellmark", "--flag"}));
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "awakeFromNib",
                      "delegate:willFinish",
                      kApplicationWillFinishLaunchingNotification,
                      "delegate:didFinish",
                      kApplicationDidFinishLaunchingNotification,
                      "delegate:willBecome",
                      kApplicationWillBecomeActiveNotification,
                      "delegate:didBecome",
                      kApplicationDidBecomeActiveNotification,
                      "close",
                      kWindowWillCloseNotification,
                      kWindowDidResignKeyNotification,
                      "delegate:shouldTerminate",
                      "delegate:willTerminate",
                      kApplicationWillTerminateNotification,
                  }));
}

// Activation is off and the queued block terminates at once, so only launch-time window setup is
// observed.
TEST_F(ApplicationTest, ContentControllerResizesAndRestoringTheFrameKeepsIt) {
  MainInterface interface;
  std::shared_ptr<HostWindow> window;
  interface.makeDelegate = [&] { return delegate(true); };
  interface.makeWindows.push_back([&] {
    window = std::make_shared<HostWindow>(Rect{{100, 200}, {1280, 720}}, &log_);
    return window;
  });
  interface.activateOnLaunch = false;
  dispatch::Queue::main()->async([&] { app_->terminate(); });
  ApplicationMain(0, nullptr, interface, app_.get());

  EXPECT_EQ(window->resizedTo, ViewController::kDefaultContentSize);  // Resized by the controller.
  EXPECT_EQ(window->frame(), (Rect{{100, 200}, {1280, 720}}));        // Then restored.
  EXPECT_EQ(window->displayCount(), 1);
  ASSERT_NE(window->contentViewController(), nullptr);
  EXPECT_TRUE(window->contentViewController()->isViewLoaded());
  EXPECT_EQ(window->contentViewController()->window(), window);
}

// The duplicate addWindow is dropped by the find in addWindow, and the second close of a finds
// nothing left to remove.
TEST_F(ApplicationTest, LastWindowClosedLeavesTheApplicationRunningWhenTheDelegateSaysSo) {
  app_->setDelegate(delegate(false));
  auto a = std::make_shared<Window>();
  auto b = std::make_shared<Window>();
  app_->addWindow(a);
  app_->addWindow(b);
  app_->addWindow(a);  // Once only.
  EXPECT_EQ(app_->windows().size(), 2u);
  a->close();
  a->close();  // Twice: nothing more.
  EXPECT_EQ(app_->windows(), (std::vector<std::shared_ptr<Window>>{b}));
  b->close();
  // The last-window check is a main-queue block, so it only runs here, not inside close().
  dispatch::RunLoop::main().runUntilIdle();
  EXPECT_TRUE(app_->windows().empty());
  EXPECT_FALSE(app_->isTerminated());
}

// Closing a while b is open returns from windowDidClose before anything is queued; only b's close
// queues the check, which terminates because the delegate answers true.
TEST_F(ApplicationTest, ClosingOneOfTwoWindowsDoesNotTerminate) {
  app_->setDelegate(delegate(true));
  auto a = std::make_shared<Window>();
  auto b = std::make_shared<Window>();
  app_->addWindow(a);
  app_->addWindow(b);
  a->close();
  dispatch::RunLoop::main().runUntilIdle();
  EXPECT_FALSE(app_->isTerminated());
  b->close();
  dispatch::RunLoop::main().runUntilIdle();
  EXPECT_TRUE(app_->isTerminated());
}

// activate and resignActive return early when already in the asked state, so the first
// resignActive and the second activate add nothing; resignActive makes the key window resign
// between its will and did notifications.
TEST_F(ApplicationTest, ResignAndBecomeActiveAnnounceInOrder) {
  auto window = std::make_shared<Window>();
  app_->addWindow(window);
  window->makeKeyAndOrderFront();
  EXPECT_EQ(app_->keyWindow(), window);

  app_->resignActive();  // Not active yet: nothing.
  EXPECT_TRUE(log_.empty());
  app_->activate();
  app_->activate();  // Already active: nothing.
  EXPECT_TRUE(app_->isActive());
  app_->resignActive();
  EXPECT_FALSE(app_->isActive());
  EXPECT_FALSE(window->isKeyWindow());
  EXPECT_EQ(log_, (std::vector<std::string>{
                      kApplicationWillBecomeActiveNotification,
                      kApplicationDidBecomeActiveNotification,
                      kApplicationWillResignActiveNotification,
                      kWindowDidResignKeyNotification,
                      kApplicationDidResignActiveNotification,
                  }));
}

// Only window notifications appear: making b key resigns a, and ordering out the key window b
// resigns it, leaving no key window.
TEST_F(ApplicationTest, KeyWindowMovesAndResignsWithANotification) {
  auto a = std::make_shared<Window>();
  auto b = std::make_shared<Window>();
  app_->addWindow(a);
  app_->addWindow(b);
  a->makeKeyAndOrderFront();
  b->makeKeyAndOrderFront();  // a resigns key.
  EXPECT_FALSE(a->isKeyWindow());
  EXPECT_TRUE(b->isKeyWindow());
  EXPECT_TRUE(a->isVisible());
  b->orderOut();
  EXPECT_FALSE(b->isVisible());
  EXPECT_EQ(app_->keyWindow(), nullptr);
  EXPECT_EQ(log_, (std::vector<std::string>{kWindowDidResignKeyNotification,
                                            kWindowDidResignKeyNotification}));
}

// A cancel returns before the announcement; the third terminate() returns at the terminated check
// without asking the delegate, hence exactly two shouldTerminate entries.
TEST_F(ApplicationTest, TerminationCanBeCancelledAndHappensOnce) {
  auto d = delegate(false);
  app_->setDelegate(d);
  d->cancelTermination = true;
  app_->terminate();
  EXPECT_FALSE(app_->isTerminated());
  d->cancelTermination = false;
  app_->terminate();
  app_->terminate();
  EXPECT_TRUE(app_->isTerminated());
  EXPECT_EQ(log_, (std::vector<std::string>{"delegate:shouldTerminate", "delegate:shouldTerminate",
                                            "delegate:willTerminate",
                                            kApplicationWillTerminateNotification}));
  // A terminated application neither runs nor changes state.
  app_->run();
  app_->activate();
  app_->finishLaunching();
  // Launching never happened before termination, and finishLaunching now returns early, so it
  // stays false.
  EXPECT_FALSE(app_->isFinishedLaunching());
  EXPECT_EQ(log_.size(), 4u);
}

// run() sets running_ before looping, so the queued block sees it true; its stop() only ends one
// pass of the run loop, run() loops again because termination has not happened, and the nested
// block's terminate() ends it.
TEST_F(ApplicationTest, LaunchingHappensOnceAndRunReturnsOnTerminate) {
  app_->setDelegate(delegate(false));
  app_->finishLaunching();
  app_->finishLaunching();
  EXPECT_TRUE(app_->isFinishedLaunching());
  bool sawRunning = false;
  dispatch::Queue::main()->async([&] {
    sawRunning = app_->isRunning();
    // Someone else stopping the run loop does not end the application's run.
    dispatch::RunLoop::main().stop();
    dispatch::Queue::main()->async([&] { app_->terminate(); });
  });
  app_->run();
  EXPECT_TRUE(sawRunning);
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "delegate:willFinish",
                      kApplicationWillFinishLaunchingNotification,
                      "delegate:didFinish",
                      kApplicationDidFinishLaunchingNotification,
                      "delegate:shouldTerminate",
                      "delegate:willTerminate",
                      kApplicationWillTerminateNotification,
                  }));
}

// Without a delegate openURLs does nothing, so only the second call's URLs are logged, in order.
TEST_F(ApplicationTest, OpenURLsReachTheDelegate) {
  app_->openURLs({"quellmark://a"});  // No delegate: ignored.
  app_->setDelegate(delegate(false));
  app_->openURLs({"quellmark://b", "https://quellmark.example"});
  EXPECT_EQ(log_, (std::vector<std::string>{"delegate:open quellmark://b",
                                            "delegate:open https://quellmark.example"}));
}

TEST_F(ApplicationTest, DefaultDelegateAnswers) {
  ApplicationDelegate plain;
  EXPECT_EQ(plain.applicationShouldTerminate(*app_), TerminateReply::kTerminateNow);
  EXPECT_FALSE(plain.applicationShouldTerminateAfterLastWindowClosed(*app_));
  EXPECT_FALSE(plain.applicationSupportsSecureRestorableState(*app_));
  // sharedApplication is made once and calls create() with no centre, so it posts on the default
  // centre.
  EXPECT_EQ(&Application::sharedApplication(), &Application::sharedApplication());
  EXPECT_EQ(&Application::sharedApplication().notificationCenter(),
            &fnd::NotificationCenter::defaultCenter());
}

// Each of the process's exit paths lets the accepted work finish (the application's termination,
// then main's own exit): what was left is said once. In a process of its own, since the bound
// counts from the process's first call.
TEST(FinishAcceptedWorkDeathTest, WhatWasLeftIsSaidOnceWhenSeveralExitPathsFinish) {
  // The threadsafe style re-runs the test binary for the child, so the child does not inherit the
  // deadline and reported flag that earlier tests' terminate() calls set in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The drain always reports 4 items left; the first call sets the deadline 0.05 s ahead and
  // reports, and the second gets what remains but finds reported set, so the anchored pattern
  // demands exactly one line. stderr is flushed because _Exit skips stdio flushing.
  EXPECT_EXIT(
      {
        auto owner = std::make_shared<int>(0);
        fnd::DrainAtExit(owner, "stuck items", [](fnd::DrainDeadline) -> size_t { return 4; });
        FinishAcceptedWork(0.05);
        FinishAcceptedWork(0.05);
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^application: 4 item\\(s\\) of \"stuck items\" still waiting after 0\\.05 s; ending "
      "without them\n$");
}

}  // namespace
}  // namespace appkit
