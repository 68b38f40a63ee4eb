/*
 * Passes the application's lifecycle notifications and opened URLs on to lifecycle delegates that
 * are held weakly, in the order they were added. Every forwarding method goes through
 * liveDelegates, which first drops expired entries and then hands back strong references. A
 * delegate released elsewhere therefore stops hearing events without being removed, and each
 * listed delegate stays alive until the loop over it ends.
 */
#include "platform/flutter/app_delegate.h"

#include <algorithm>

namespace flutter {

FlutterAppDelegate::~FlutterAppDelegate() = default;

// dynamic_pointer_cast answers null both when the application has no delegate and when its
// delegate is of another type.
std::shared_ptr<FlutterAppDelegate> FlutterAppDelegate::applicationDelegate() {
  return std::dynamic_pointer_cast<FlutterAppDelegate>(
      appkit::Application::sharedApplication().delegate());
}

void FlutterAppDelegate::addApplicationLifecycleDelegate(
    const std::shared_ptr<FlutterAppLifecycleDelegate>& delegate) {
  if (!delegate) return;
  // Compared against live delegates only, so a dead entry never stops a new delegate from being
  // added.
  for (const auto& d : liveDelegates()) {
    if (d == delegate) return;
  }
  delegates_.push_back(delegate);
}

void FlutterAppDelegate::removeApplicationLifecycleDelegate(
    const std::shared_ptr<FlutterAppLifecycleDelegate>& delegate) {
  // Expired entries are dropped in the same pass, even when the delegate given was never added.
  std::erase_if(delegates_, [&](const std::weak_ptr<FlutterAppLifecycleDelegate>& d) {
    auto live = d.lock();
    return !live || live == delegate;
  });
}

std::vector<std::shared_ptr<FlutterAppLifecycleDelegate>> FlutterAppDelegate::liveDelegates() {
  std::erase_if(delegates_,
                [](const std::weak_ptr<FlutterAppLifecycleDelegate>& d) { return d.expired(); });
  // Returns a copy, so a delegate that adds or removes delegates while an event is passed on
  // changes delegates_ but not the list being walked.
  std::vector<std::shared_ptr<FlutterAppLifecycleDelegate>> live;
  for (const auto& d : delegates_) {
    if (auto delegate = d.lock()) live.push_back(std::move(delegate));
  }
  return live;
}

void FlutterAppDelegate::applicationWillFinishLaunching(const fnd::Notification& notification) {
  for (const auto& d : liveDelegates()) d->handleWillFinishLaunching(notification);
}

void FlutterAppDelegate::applicationDidFinishLaunching(const fnd::Notification& notification) {
  for (const auto& d : liveDelegates()) d->handleDidFinishLaunching(notification);
}

void FlutterAppDelegate::applicationWillBecomeActive(const fnd::Notification& notification) {
  for (const auto& d : liveDelegates()) d->handleWillBecomeActive(notification);
}

void FlutterAppDelegate::applicationDidBecomeActive(const fnd::Notification& notification) {
  for (const auto& d : liveDelegates()) d->handleDidBecomeActive(notification);
}

void FlutterAppDelegate::applicationWillResignActive(const fnd::Notification& notification) {
  for (const auto& d : liveDelegates()) d->handleWillResignActive(notification);
}

void FlutterAppDelegate::applicationDidResignActive(const fnd::Notification& notification) {
  for (const auto& d : liveDelegates()) d->handleDidResignActive(notification);
}

void FlutterAppDelegate::applicationWillTerminate(const fnd::Notification& notification) {
  for (const auto& d : liveDelegates()) d->handleWillTerminate(notification);
}

void FlutterAppDelegate::applicationOpenURLs(appkit::Application&,
                                             const std::vector<std::string>& urls) {
  offerOpenURLs(urls);
}

bool FlutterAppDelegate::offerOpenURLs(const std::vector<std::string>& urls) {
  for (const auto& d : liveDelegates()) {
    // The first delegate that answers true ends the offer; later ones never see these URLs.
    if (d->handleOpenURLs(urls)) return true;
  }
  return false;
}

}  // namespace flutter
