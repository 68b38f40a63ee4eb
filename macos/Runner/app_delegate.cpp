/*
 * Implements the delegate's answers: the application ends with its last window, and secure
 * restorable state is allowed. After the base class finishes launching, the launch URL is offered
 * to the plugins. Each URL opened later goes to the analytics library first, then to the base
 * class.
 */
#include "macos/Runner/app_delegate.h"

#include "analytics/interface/azodavevu.h"

bool AppDelegate::applicationShouldTerminateAfterLastWindowClosed(appkit::Application&) {
  return true;
}

bool AppDelegate::applicationSupportsSecureRestorableState(appkit::Application&) { return true; }

void AppDelegate::applicationDidFinishLaunching(const fnd::Notification& notification) {
  FlutterAppDelegate::applicationDidFinishLaunching(notification);
  const fnd::Value* url = notification.userInfo.find(fnd::Value(appkit::kApplicationLaunchURLKey));
  // An absent, non-string or empty launch URL is not offered.
  if (url && url->isString() && !url->asString().empty()) offerOpenURLs({url->asString()});
}

void AppDelegate::applicationOpenURLs(appkit::Application& application,
                                      const std::vector<std::string>& urls) {
  for (const std::string& url : urls) DEVAzodavevu::sharedInstance().handleOpenURL(url);
  FlutterAppDelegate::applicationOpenURLs(application, urls);
}
