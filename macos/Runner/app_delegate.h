// The application's delegate: a Flutter application delegate that ends the application when its
// last window closes and supports secure restorable state. It keeps no state of its own.
//
// Opened URLs: a URL the application is asked to open while it runs goes to the analytics
// library (campaign attribution of a deep link) and then to the plugins. The URL the application
// was launched to open (the launch notifications' appkit::kApplicationLaunchURLKey) reaches the
// analytics engine through the launch notification itself, where its first-open rules apply; the
// delegate offers it to the plugins once launching has finished.
//
// Main thread only.
#pragma once

#include <string>
#include <vector>

#include "platform/appkit/application.h"
#include "platform/flutter/app_delegate.h"

class AppDelegate : public flutter::FlutterAppDelegate {
 public:
  // Closing the last window ends the application.
  bool applicationShouldTerminateAfterLastWindowClosed(appkit::Application& application) override;
  bool applicationSupportsSecureRestorableState(appkit::Application& application) override;

  void applicationDidFinishLaunching(const fnd::Notification& notification) override;
  void applicationOpenURLs(appkit::Application& application,
                           const std::vector<std::string>& urls) override;
};
