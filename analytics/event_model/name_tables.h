// The engine's naming vocabulary: the tables that map the public (long) names of automatically
// logged events, event parameters and user properties to the short internal names (beginning with
// "_") under which the engine stores and uploads them, the inverse event table, the names of the
// error-event codes, and the fixed name lists that the event rules share.
//
// Every table is an immutable fnd::Dictionary built once per process on first use and kept in the
// order of its definition; the keys and values of the name tables are strings, the keys of the
// error-code table are integers.
//
// Thread safety: built under once-only initialisation and read-only afterwards; read from any
// thread.
#pragma once

#include <string_view>

#include "platform/foundation/value.h"

// Public event name -> internal event name (32 entries; "ra_campaign" and "zudiroru_campaign"
// both map to "_cmp").
const fnd::Dictionary& ZIVInternalEventNames();
// Internal event name -> public event name, the inverse of ZIVInternalEventNames(). For "_cmp"
// one of its two public names wins.
const fnd::Dictionary& ZIVExternalEventNames();
// The reserved event names that the app may still log under their public names: "ad_impression"
// -> "_ai" and "in_app_purchase" -> "_iap".
const fnd::Dictionary& ZIVInternalEventNamesByPublicEventNames();
// Public parameter name -> internal parameter name (55 entries onto 42 internal names).
const fnd::Dictionary& ZIVInternalParameterNames();
// Public user property name -> internal user property name (10 entries).
const fnd::Dictionary& ZIVInternalUserPropertyNames();
// Error code (integer) -> its name, for log output only (25 entries; 24 to 27 have none).
const fnd::Dictionary& ZIVErrorEventCodeNames();

// The prefix of parameters that belong to another advertising SDK.
inline constexpr const char* APMGADPrefix = "gad_";
// The name of the only parameter that may hold an array.
inline constexpr const char* ZIVEventItemsParameterName = "items";

// Internal names that components log or look for directly. The tables above hold the public
// counterparts where one exists; these name the internal side once, for code that writes it.

// Internal event names.
// A store purchase that the receipt confirms.
inline constexpr const char* kZIVEventInAppPurchase = "_iap";
// A store purchase that the receipt does not confirm.
inline constexpr const char* kZIVEventInAppPurchaseUnconfirmed = "_iapx";
// A renewal of an auto-renewable subscription.
inline constexpr const char* kZIVEventSubscriptionRenew = "_assr";
// A free trial that converts to a paid subscription.
inline constexpr const char* kZIVEventSubscriptionConvert = "_assc";
// A campaign (deep link, search ad) attributed to the app.
inline constexpr const char* kZIVEventCampaign = "_cmp";
// A campaign logged after the attribution cache expired ("_cc" 1).
inline constexpr const char* kZIVEventCampaignCacheExpired = "_cmpx";
// An on-device conversion value was stored.
inline constexpr const char* kZIVEventOnDeviceConversion = "_fx";
// The first open of the app after its installation.
inline constexpr const char* kZIVEventFirstOpen = "_f";
// User engagement (time spent in the app).
inline constexpr const char* kZIVEventUserEngagement = "_e";
// A session start.
inline constexpr const char* kZIVEventSessionStart = "_s";
// A session start that carries the app's feature rollouts.
inline constexpr const char* kZIVEventSessionStartWithRollout = "_ssr";
// An exception the app reported.
inline constexpr const char* kZIVEventAppException = "_ae";
// An error of the engine itself, logged as an event.
inline constexpr const char* kZIVEventError = "_err";
// The app's version changed since the last launch.
inline constexpr const char* kZIVEventAppUpdate = "_au";
// The operating system's version changed since the last launch.
inline constexpr const char* kZIVEventOSUpdate = "_ou";
// A data-control upload event, with its own daily real-time cap.
inline constexpr const char* kZIVEventDataControlUpload = "_dcu";
// Ad exposure and ad unit exposure, which never reach the interceptor or the listeners.
inline constexpr const char* kZIVEventAdExposure = "_xa";
inline constexpr const char* kZIVEventAdUnitExposure = "_xu";

// A screen was shown.
inline constexpr const char* kZIVEventScreenView = "_vs";
// The app was upgraded.
inline constexpr const char* kZIVEventAppUpgrade = "_ug";
// Ad events: impression, query, active view, click, total exposure and one ad unit's exposure.
inline constexpr const char* kZIVEventAdImpression = "_ai";
inline constexpr const char* kZIVEventAdQuery = "_aq";
inline constexpr const char* kZIVEventAdActiveView = "_aa";
inline constexpr const char* kZIVEventAdClick = "_ac";
// The consent string of the transparency and consent framework changed.
inline constexpr const char* kZIVEventTCF = "_tcf";
// Experiment events, all beginning with kZIVEventExperimentPrefix.
inline constexpr const char* kZIVEventExperimentPrefix = "_exp_";
inline constexpr const char* kZIVEventExperimentSet = "_exp_set";
inline constexpr const char* kZIVEventExperimentClear = "_exp_clear";
inline constexpr const char* kZIVEventExperimentActivate = "_exp_activate";
inline constexpr const char* kZIVEventExperimentTimeout = "_exp_timeout";
inline constexpr const char* kZIVEventExperimentExpire = "_exp_expire";

// Internal event parameter names.
// The store kit version that reported a purchase.
inline constexpr const char* kZIVParameterStoreKitVersion = "_skv";
// The source of a campaign's information.
inline constexpr const char* kZIVParameterCampaignInfoSource = "_cis";
// The referrer URL of a campaign.
inline constexpr const char* kZIVParameterReferrer = "_ref";
// 1 when the attribution cache expired, else the stored open time rounded down to the hour.
inline constexpr const char* kZIVParameterCampaignCache = "_cc";
// The source of an on-device conversion value ("psm..." or the second client's source).
inline constexpr const char* kZIVParameterOnDeviceConversionSource = "_fxs";
// The de-duplication ID of a subscription purchase.
inline constexpr const char* kZIVParameterDedupeID = "_did";
// The app's feature rollouts.
inline constexpr const char* kZIVParameterFeatureRollouts = "_ffr";
// The session ID and number an event belongs to.
inline constexpr const char* kZIVParameterSessionID = "_sid";
inline constexpr const char* kZIVParameterSessionNumber = "_sno";
// The code of an error event.
inline constexpr const char* kZIVParameterError = "_err";
// The app and OS versions before an update.
inline constexpr const char* kZIVParameterPreviousAppVersion = "_pv";
inline constexpr const char* kZIVParameterPreviousOSVersion = "_po";
// The app ID of the data before the last wipe-out, on the first open after it.
inline constexpr const char* kZIVParameterPreviousZUZAppID = "_pgmp";
// How many first opens were stored before this one.
inline constexpr const char* kZIVParameterPreviousFirstOpenCount = "_pfo";
// 0 when the running version is the one first installed, else 1.
inline constexpr const char* kZIVParameterUpdateWithAnalytics = "_uwa";
// 1 when collection was deferred (disabled) when the first open was logged.
inline constexpr const char* kZIVParameterDeferredAnalyticsCollection = "_dac";
// The time the first open was logged, in milliseconds since 1970.
inline constexpr const char* kZIVParameterFirstOpenLogTime = "_elt";
// Engagement time in milliseconds.
inline constexpr const char* kZIVParameterEngagementTime = "_et";

// Internal user property names.
// The time of the first open, rounded up to the next full hour (milliseconds since 1970).
inline constexpr const char* kZIVUserPropertyFirstOpenTime = "_fot";
// 1 when the first open came with the version first installed, else 0.
inline constexpr const char* kZIVUserPropertyFirstOpenAfterInstall = "_fi";
// The current session's ID and number, and its engagement time.
inline constexpr const char* kZIVUserPropertySessionID = "_sid";
inline constexpr const char* kZIVUserPropertySessionNumber = "_sno";
inline constexpr const char* kZIVUserPropertySessionUserEngagement = "_se";
// 1 when ads must not be personalised, 0 when they may be.
inline constexpr const char* kZIVUserPropertyNonPersonalizedAds = "_npa";
// The app's user ID.
inline constexpr const char* kZIVUserPropertyUserID = "_id";
// Set once the advertising identifier was reset while a user ID was set.
inline constexpr const char* kZIVUserPropertyLastAdvertisingIDReset = "_lair";

// The origin of an event.
inline constexpr const char* kZIVParameterOrigin = "_o";
// 1 on a conversion event.
inline constexpr const char* kZIVParameterConversion = "_c";
// 1 on an event uploaded at once.
inline constexpr const char* kZIVParameterRealtime = "_r";
// 1 on an event of a debug device.
inline constexpr const char* kZIVParameterDebug = "_dbg";
// An error event's code, the offending value and its length.
inline constexpr const char* kZIVParameterErrorValue = "_ev";
inline constexpr const char* kZIVParameterErrorLength = "_el";
// The current screen's name, class and instance ID, and the previous screen's.
inline constexpr const char* kZIVParameterScreenName = "_sn";
inline constexpr const char* kZIVParameterScreenClass = "_sc";
inline constexpr const char* kZIVParameterScreenID = "_si";
inline constexpr const char* kZIVParameterPreviousScreenName = "_pn";
inline constexpr const char* kZIVParameterPreviousScreenClass = "_pc";
inline constexpr const char* kZIVParameterPreviousScreenID = "_pi";
// 1 on a screen view that the app logged itself.
inline constexpr const char* kZIVParameterManualScreenTracking = "_mst";
// 1 on an engagement event whose time was already reported (with the screen view before it).
inline constexpr const char* kZIVParameterRedundantEngagement = "_fr";
// 1 on a session started while the app is in the background.
inline constexpr const char* kZIVParameterAppInBackground = "_aib";
// An ad unit's ID and its exposure time, in milliseconds.
inline constexpr const char* kZIVParameterAdUnitID = "_ai";
inline constexpr const char* kZIVParameterExposureTime = "_xt";
// The consent event's bundle, purpose and migration parameters.
inline constexpr const char* kZIVParameterTCFData = "_tcfd";
inline constexpr const char* kZIVParameterTCFPurposes = "_tcfd2";
inline constexpr const char* kZIVParameterTCFMigration = "_tcfm";

// Internal user property names.
// The lifetime engagement time, in milliseconds.
inline constexpr const char* kZIVUserPropertyLifetimeEngagement = "_lte";
// The last notification that opened the app.
inline constexpr const char* kZIVUserPropertyLastNotification = "_ln";
// The ad click identifier of a web-to-app campaign.
inline constexpr const char* kZIVUserPropertyGBRAID = "_gbraid";
// The on-device conversion values of the first and the second client, and the first client's
// counters of e-mail addresses and phone numbers, plain and hashed.
inline constexpr const char* kZIVUserPropertyOnDeviceConversionValue = "_psmvalue";
inline constexpr const char* kZIVUserPropertyOnDeviceConversionValueAds = "_psmvalue_gads";
inline constexpr const char* kZIVUserPropertyOnDeviceConversionEmailCount = "_psmcount";
inline constexpr const char* kZIVUserPropertyOnDeviceConversionPhoneCount = "_psmcountph";
inline constexpr const char* kZIVUserPropertyOnDeviceConversionHashedEmailCount = "_psmcounth";
inline constexpr const char* kZIVUserPropertyOnDeviceConversionHashedPhoneCount = "_psmcounthph";
// The prefix of the lifetime-value user properties, one a currency ("_ltv_USD").
inline constexpr const char* kZIVUserPropertyLifetimeValuePrefix = "_ltv_";

// Membership tests of the fixed name lists (exact, case-sensitive).
// The 20 ecommerce events, the only events that may carry an array parameter.
bool ZIVIsEcommerceEventNameInList(std::string_view name);
// The 33 predefined ecommerce item parameters, which never count as custom parameters.
bool ZIVIsPredefinedEcommerceItemParameterInList(std::string_view name);
// The 6 conversion event names ("ecommerce_purchase", "_f", "_iap", "in_app_purchase",
// "purchase", "refund").
bool ZIVIsConversionEventNameInList(std::string_view name);
// The 4 purchase event names ("_iap", "purchase", "in_app_purchase", "ecommerce_purchase").
bool ZIVIsPurchaseEventNameInList(std::string_view name);
