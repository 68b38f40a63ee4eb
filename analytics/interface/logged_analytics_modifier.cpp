/*
 * Turns the modifier into an on-appear action that logs "screen_view" through the given interface,
 * or else through the shared one. The action is built from copies of the modifier's fields.
 */
#include "analytics/interface/logged_analytics_modifier.h"

#include "analytics/interface/azodavevu.h"

SwiftUI::ViewPtr LoggedAnalyticsModifier::body(SwiftUI::ViewPtr content) const {
  return content->onAppear(
      [name = screenName, screenClass = screenClass, extra = extraParameters, target = analytics] {
        fnd::Dictionary parameters = extra;
        // These are set after copying the extra parameters, so they replace any extra entries with
        // the same keys.
        parameters.set("screen_name", name);
        parameters.set("screen_class", screenClass);
        // A null target is resolved to the shared instance when the view appears, not when the
        // modifier is made.
        DEVAzodavevu& interface = target ? *target : DEVAzodavevu::sharedInstance();
        interface.logEventWithName("screen_view", parameters);
      });
}

SwiftUI::ViewPtr analyticsScreen(SwiftUI::ViewPtr view, const std::string& name,
                                 const std::string& screenClass,
                                 const fnd::Dictionary& extraParameters, DEVAzodavevu* analytics) {
  return SwiftUI::modifier(std::move(view),
                           LoggedAnalyticsModifier(name, screenClass, extraParameters, analytics));
}
