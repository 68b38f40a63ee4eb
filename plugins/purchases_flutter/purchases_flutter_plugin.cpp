/*
 * Routes each Dart method call on the purchases channel to a handler in a table keyed by name, and
 * answers it once: directly, through a completion block handed to the layer, or with an error. The
 * table is built once from three groups of entries. Most entries come from MethodGroups builders
 * that read their arguments first, let ChannelArguments refuse bad ones with "invalid-arguments",
 * and only then call layer_. registerWithRegistrar must run first, because it stores the weak
 * self_ that setupPurchases hands to the configured purchases as delegate and that setLogHandler
 * captures. Delegate callbacks and log lines go back to Dart through invokeDart, which always
 * queues them on the main queue. Promoted-product blocks are kept under mu_ so that a block's
 * index can serve as its callback ID.
 */
#include "plugins/purchases_flutter/purchases_flutter_plugin.h"

#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>

#include "platform/dispatch/annotated_mutex.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/text.h"

using fnd::Dictionary;
using fnd::Value;

// These are method names the plugin invokes on Dart, not names Dart calls here; the header
// declares them extern so they are shared with Dart under these exact strings.
const char* const PurchasesCustomerInfoUpdatedEvent = "Purchases-CustomerInfoUpdated";
const char* const PurchasesReadyForPromotedProductPurchaseEvent =
    "Purchases-ReadyForPromotedProductPurchase";
const char* const PurchasesLogHandlerEvent = "Purchases-LogHandlerEvent";

namespace {

// Dart receives this code whenever ChannelArguments refuses the arguments a handler read, and also
// when a promoted-product callback ID matches no stored block.
constexpr const char* kInvalidArgumentsCode = "invalid-arguments";
// This domain and code form the error built by createUnsupportedErrorWithDescription. Only the
// win-back methods answer with it, and Dart sees the code as the string "24".
constexpr const char* kUnsupportedErrorDomain = "Tallycart.ErrorCode";
constexpr int64_t kUnsupportedErrorCode = 24;

// These lines are written to log_ when a feature is gated off or unsupported. The tests compare
// them verbatim, so any edit here must be mirrored there.
constexpr const char* kAdServicesWarning =
    "[Purchases] Warning: tried to enable AdServices attribution token collection, but it's only "
    "available on iOS 14.3 or greater or macOS 11.1 or greater.";
constexpr const char* kRecordPurchaseWarning =
    "[Purchases] Warning: tried to call recordPurchaseForProductID, but it's only available on "
    "iOS 15.0 and macOS 12.0 or greater.";
constexpr const char* kCodeRedemptionWarning =
    "[Purchases] Warning: tried to present codeRedemptionSheet, but it's only available on iOS "
    "14.0 or greater.";
constexpr const char* kInAppMessagesWarning =
    "[Purchases] Warning: tried to show in-app messages, but it's only supported on iOS.";
constexpr const char* kWinBackWarning =
    "[Purchases] Warning: Win-back offers are only available on iOS 18.0 or greater.";
constexpr const char* kWinBackUnsupportedDescription =
    "iOS win-back offers are only available on iOS 18.0 or greater.";

// The attribute setters in dispatch order: method name, argument key and the layer's setter of
// the same name.
struct AttributeSetter {
  // The name Dart calls; it becomes a key of the method table.
  const char* method;
  // The argument map key whose value, of any kind, is passed on unchanged.
  const char* key;
  // The layer member invoked on the plugin's layer_ through this pointer-to-member.
  void (TCCommonFunctionality::*setter)(const Value& value);
};
// Each row becomes one setter() entry in addSettings, appended right after setAttributes. A row's
// method and its setter share a name, and a test checks this for every row.
constexpr AttributeSetter kAttributeSetters[] = {
    {"setEmail", "email", &TCCommonFunctionality::setEmail},
    {"setPhoneNumber", "phoneNumber", &TCCommonFunctionality::setPhoneNumber},
    {"setDisplayName", "displayName", &TCCommonFunctionality::setDisplayName},
    {"setPushToken", "pushToken", &TCCommonFunctionality::setPushToken},
    {"setAdjustID", "adjustID", &TCCommonFunctionality::setAdjustID},
    {"setAppsflyerID", "appsflyerID", &TCCommonFunctionality::setAppsflyerID},
    {"setFBAnonymousID", "fbAnonymousID", &TCCommonFunctionality::setFBAnonymousID},
    {"setMparticleID", "mparticleID", &TCCommonFunctionality::setMparticleID},
    {"setCleverTapID", "cleverTapID", &TCCommonFunctionality::setCleverTapID},
    {"setMixpanelDistinctID", "mixpanelDistinctID", &TCCommonFunctionality::setMixpanelDistinctID},
    {"setZudiroruAppInstanceID", "zudiroruAppInstanceID",
     &TCCommonFunctionality::setZudiroruAppInstanceID},
    {"setTenjinAnalyticsInstallationID", "tenjinAnalyticsInstallationID",
     &TCCommonFunctionality::setTenjinAnalyticsInstallationID},
    {"setOnesignalID", "onesignalID", &TCCommonFunctionality::setOnesignalID},
    {"setAirshipChannelID", "airshipChannelID", &TCCommonFunctionality::setAirshipChannelID},
    {"setMediaSource", "mediaSource", &TCCommonFunctionality::setMediaSource},
    {"setCampaign", "campaign", &TCCommonFunctionality::setCampaign},
    {"setAdGroup", "adGroup", &TCCommonFunctionality::setAdGroup},
    {"setAd", "ad", &TCCommonFunctionality::setAd},
    {"setKeyword", "keyword", &TCCommonFunctionality::setKeyword},
    {"setCreative", "creative", &TCCommonFunctionality::setCreative},
};

// Builds the value a FlutterResult is answered with; every error this file sends to Dart passes
// through here.
Value ErrorValue(std::string code, std::string message, Value details) {
  return flutter::FlutterError::errorWithCode(std::move(code), std::move(message),
                                              std::move(details));
}

// This is the default SystemLog. Control characters are escaped so that a line with embedded
// newlines stays one line on stderr, and the flush writes the line out before returning.
void StandardErrorLog(const std::string& line) {
  std::fprintf(stderr, "%s\n", fnd::EscapeControlCharacters(line).c_str());
  std::fflush(stderr);
}

}  // namespace

// The production entry point uses the shared layer and the real process info. It passes no log, so
// the default writes to stderr.
void PurchasesFlutterPlugin::registerWithRegistrar(flutter::FlutterPluginRegistrar& registrar) {
  registerWithRegistrar(registrar, TCCommonFunctionality::shared(),
                        fnd::ProcessInfo::processInfo());
}

std::shared_ptr<PurchasesFlutterPlugin> PurchasesFlutterPlugin::registerWithRegistrar(
    flutter::FlutterPluginRegistrar& registrar, TCCommonFunctionality& layer,
    const fnd::ProcessInfo& processInfo, SystemLog log) {
  // The channel is created before the plugin so that the plugin can hold it and later queue calls
  // into Dart on it.
  auto channel = flutter::FlutterMethodChannel::methodChannelWithName(kPurchasesFlutterChannelName,
                                                                      registrar.messenger());
  auto plugin =
      std::make_shared<PurchasesFlutterPlugin>(channel, layer, processInfo, std::move(log));
  // self_ must be set before the plugin is handed out, because setupPurchases and setLogHandler
  // read it. As a weak pointer it does not by itself keep the plugin alive.
  plugin->self_ = plugin;
  registrar.addMethodCallDelegate(plugin, channel);
  return plugin;
}

PurchasesFlutterPlugin::PurchasesFlutterPlugin(
    std::shared_ptr<flutter::FlutterMethodChannel> channel, TCCommonFunctionality& layer,
    const fnd::ProcessInfo& processInfo, SystemLog log)
    : channel_(std::move(channel)),
      layer_(layer),
      processInfo_(processInfo),
      log_(log ? std::move(log) : StandardErrorLog) {}

// Wraps result so that the layer's completion answers Dart. If an error is present it wins and the
// response is ignored. result is moved into the block.
TCResponseBlock PurchasesFlutterPlugin::getResponseCompletionBlock(flutter::FlutterResult result) {
  return [result = std::move(result)](const Value& response,
                                      const std::optional<TCErrorContainer>& error) {
    if (error) {
      rejectWithResult(result, *error);
    } else {
      result(response);
    }
  };
}

void PurchasesFlutterPlugin::rejectWithResult(const flutter::FlutterResult& result,
                                              const TCErrorContainer& error) {
  // This is the error shape Dart sees: the code is the layer's integer in decimal (7 becomes "7"),
  // the message is passed as given, and the details are the info dictionary.
  result(ErrorValue(std::to_string(error.code()), error.message(), Value(error.info())));
}

fnd::Error PurchasesFlutterPlugin::createUnsupportedErrorWithDescription(
    const std::string& description) {
  // Only the description varies; the domain and code are the fixed constants above.
  return fnd::Error::withDescription(kUnsupportedErrorDomain, kUnsupportedErrorCode, description);
}

bool PurchasesFlutterPlugin::systemAtLeast(int64_t major, int64_t minor) const {
  // The patch component is fixed at 0. So systemAtLeast(11, 1) passes on 11.1.0 and later, and
  // fails on any 11.0.x.
  return processInfo_.isOperatingSystemAtLeastVersion({major, minor, 0});
}

void PurchasesFlutterPlugin::invokeDart(const char* method, Value arguments) {
  // The channel pointer and the name are copied into the queued block, so the block never touches
  // this or the caller's char pointer. The call runs on a later turn of the main queue, whatever
  // thread invokeDart was called from.
  auto channel = channel_;
  std::string name = method;
  dispatch::Queue::main()->async([channel, name, arguments = std::move(arguments)] {
    channel->invokeMethod(name, arguments);
  });
}

void PurchasesFlutterPlugin::purchasesReceivedUpdatedCustomerInfo(TCPurchases& purchases,
                                                                  const Dictionary& customerInfo) {
  (void)purchases;
  // purchases is unused. The customer info goes to Dart in the layer's encoding, not as received.
  invokeDart(PurchasesCustomerInfoUpdatedEvent, Value(layer_.encodeCustomerInfo(customerInfo)));
}

void PurchasesFlutterPlugin::purchasesReadyForPromotedProduct(TCPurchases& purchases,
                                                              const std::string& productIdentifier,
                                                              TCStartPurchaseBlock startPurchase) {
  (void)purchases;
  int64_t callbackID;
  {
    // The append and the index read must form one critical section. If size() were read after
    // unlocking, two delegate threads could give their offers the same ID. With this lock, the
    // first block gets 0 and the second gets 1.
    dispatch::MutexLock lock(mu_);
    startPurchaseBlocks_.push_back(std::move(startPurchase));
    callbackID = static_cast<int64_t>(startPurchaseBlocks_.size()) - 1;
  }
  // Dart is told after the lock is released. It later answers with startPromotedProductPurchase
  // carrying this callbackID.
  invokeDart(PurchasesReadyForPromotedProductPurchaseEvent,
             Value(Dictionary{{"callbackID", callbackID}, {"productID", productIdentifier}}));
}

const PurchasesFlutterPlugin::Methods& PurchasesFlutterPlugin::methods() {
  // This is a function-local static, so it is built on the first call, initialized once even
  // across threads by the language's rules, and never freed.
  static const Methods* table = MakeMethods();
  return *table;
}

// Every entry answers the call exactly once, also when its arguments are refused.
struct PurchasesFlutterPlugin::MethodGroups {
  using Self = PurchasesFlutterPlugin;
  using Args = flutter::ChannelArguments;
  using Result = flutter::FlutterResult;
  using Entries = std::vector<std::pair<std::string_view, Method>>;
  using Call = std::function<void(TCResponseBlock)>;

  // A method that hands one argument to the layer and answers null.
  static Method setter(const char* key, void (TCCommonFunctionality::*set)(const Value&)) {
    // The value is read before refused() so that ChannelArguments can record a missing or mistyped
    // key. refused() then answers the error and returns true, so the layer is only reached with
    // arguments that read cleanly.
    return Method([key, set](Self& self, Args& args, const Result& result) {
      Value value = args.any(key);
      if (args.refused(result, kInvalidArgumentsCode)) return;
      (self.layer_.*set)(value);
      result(Value());
    });
  }
  // A method that hands one boolean argument to the layer and answers null.
  static Method booleanSetter(const char* key, void (TCCommonFunctionality::*set)(bool)) {
    return Method([key, set](Self& self, Args& args, const Result& result) {
      // boolean() applies ChannelArguments' own rules for what counts as a boolean. A value it
      // rejects, such as "yes", makes refused() answer invalid-arguments.
      bool value = args.boolean(key);
      if (args.refused(result, kInvalidArgumentsCode)) return;
      (self.layer_.*set)(value);
      result(Value());
    });
  }
  // A method that hands one argument to the layer, whose completion is the answer.
  static Method completingWith(const char* key,
                               void (TCCommonFunctionality::*operation)(const Value&,
                                                                        TCResponseBlock)) {
    // The layer gets the completion instead of the result, so Dart's answer comes whenever the
    // layer completes, on the thread it completes on.
    return Method([key, operation](Self& self, Args& args, const Result& result) {
      Value value = args.any(key);
      if (args.refused(result, kInvalidArgumentsCode)) return;
      (self.layer_.*operation)(value, getResponseCompletionBlock(result));
    });
  }
  // A method without arguments whose answer is the layer's completion.
  static Method completing(void (TCCommonFunctionality::*operation)(TCResponseBlock)) {
    // No argument is read, so arguments that are not a map are never refused by these entries.
    return Method([operation](Self& self, Args&, const Result& result) {
      (self.layer_.*operation)(getResponseCompletionBlock(result));
    });
  }
  // A method that answers null and calls nothing.
  static void answerNull(Self&, Args&, const Result& result) { result(Value()); }
  // A win-back method: on macOS 15 or later `read` takes the arguments and gives the layer's
  // call, which completes the answer; before, the unsupported error.
  static Method winBack(std::function<Call(Self&, Args&)> read) {
    // The system check comes before any argument is read. Below 15.0, every call logs the warning
    // and answers code 24, even when its arguments are bad.
    return Method([read = std::move(read)](Self& self, Args& args, const Result& result) {
      if (!self.systemAtLeast(15, 0)) {
        self.log_(kWinBackWarning);
        rejectWithResult(result,
                         TCErrorContainer::initWithError(
                             createUnsupportedErrorWithDescription(kWinBackUnsupportedDescription),
                             Dictionary{}));
        return;
      }
      // read only builds the call. The call runs after refused(), so a missing or mistyped
      // argument never reaches the layer.
      Call call = read(self, args);
      if (args.refused(result, kInvalidArgumentsCode)) return;
      call(getResponseCompletionBlock(result));
    });
  }

  // Configuration, offerings and products, purchases and the user's identity.
  static void addPurchasing(Entries& entries) {
    // Each entry here either reads its arguments and then checks refused(), or reads none.
    Entries group{
        {"setupPurchases",
         [](Self& self, Args& args, const Result& result) {
           // An absent key defaults to true. A present key must read as a boolean, or the whole
           // setup is refused.
           bool show = args.has("shouldShowInAppMessagesAutomatically")
                           ? args.boolean("shouldShowInAppMessagesAutomatically")
                           : true;
           TCPurchases::Configuration configuration;
           configuration.apiKey = args.any("apiKey");
           // string() yields an optional. A null value gives no value, as the tests show, while
           // another kind such as 5 is refused.
           configuration.appUserID = args.string("appUserId");
           configuration.purchasesAreCompletedBy = args.any("purchasesAreCompletedBy");
           configuration.userDefaultsSuiteName = args.string("userDefaultsSuiteName");
           // The flavor and its version come from the header constants, never from Dart.
           configuration.platformFlavor = kPurchasesPlatformFlavor;
           configuration.platformFlavorVersion = kPurchasesPlatformFlavorVersion;
           configuration.storeKitVersion = args.any("storeKitVersion");
           configuration.dangerousSettings = std::nullopt;
           configuration.shouldShowInAppMessagesAutomatically = show;
           // Every field is read before this single check, so one refusal covers all bad keys and
           // configure() is not reached.
           if (args.refused(result, kInvalidArgumentsCode)) return;
           // When configure returns null, no delegate is set, but Dart is still answered with
           // null.
           std::shared_ptr<TCPurchases> purchases = self.layer_.configure(std::move(configuration));
           if (purchases) purchases->setDelegate(self.self_);
           result(Value());
         }},
        {"setAllowSharingStoreAccount",
         booleanSetter("allowSharing", &TCCommonFunctionality::setAllowSharingStoreAccount)},
        {"getOfferings", completing(&TCCommonFunctionality::getOfferings)},
        {"getCurrentOfferingForPlacement",
         completingWith("placementIdentifier",
                        &TCCommonFunctionality::getCurrentOfferingForPlacement)},
        {"syncAttributesAndOfferingsIfNeeded",
         completing(&TCCommonFunctionality::syncAttributesAndOfferingsIfNeeded)},
        {"getProductInfo",
         [](Self& self, Args& args, const Result& result) {
           Value identifiers = args.any("productIdentifiers");
           if (args.refused(result, kInvalidArgumentsCode)) return;
           // The answer is the product array as given; this completion has no error path.
           self.layer_.getProductInfo(
               identifiers, [result](fnd::Array products) { result(Value(std::move(products))); });
         }},
        {"purchaseProduct",
         [](Self& self, Args& args, const Result& result) {
           // signedDiscountTimestamp may be absent. any() then yields null, and the layer still
           // receives it as that argument.
           Value product = args.any("productIdentifier");
           Value timestamp = args.any("signedDiscountTimestamp");
           if (args.refused(result, kInvalidArgumentsCode)) return;
           self.layer_.purchaseProduct(product, timestamp, getResponseCompletionBlock(result));
         }},
        {"purchasePackage",
         [](Self& self, Args& args, const Result& result) {
           Value package = args.any("packageIdentifier");
           Value context = args.any("presentedOfferingContext");
           Value timestamp = args.any("signedDiscountTimestamp");
           if (args.refused(result, kInvalidArgumentsCode)) return;
           self.layer_.purchasePackage(package, context, timestamp,
                                       getResponseCompletionBlock(result));
         }},
        {"getAppUserID",
         [](Self& self, Args&, const Result& result) { result(Value(self.layer_.appUserID())); }},
        {"getStorefront",
         [](Self& self, Args&, const Result& result) {
           // The storefront value is answered as the layer gives it, without any error shape.
           self.layer_.getStorefront([result](Value storefront) { result(storefront); });
         }},
        {"restorePurchases", completing(&TCCommonFunctionality::restorePurchases)},
        {"logOut", completing(&TCCommonFunctionality::logOut)},
        {"logIn", completingWith("appUserID", &TCCommonFunctionality::logIn)},
    };
    for (auto& entry : group) entries.push_back(std::move(entry));
  }

  // Logging, the proxy, attribution and the subscriber attributes.
  static void addSettings(Entries& entries) {
    Entries group{
        {"setDebugLogsEnabled",
         booleanSetter("enabled", &TCCommonFunctionality::setDebugLogsEnabled)},
        {"setLogLevel", setter("level", &TCCommonFunctionality::setLogLevel)},
        {"setSimulatesAskToBuyInSandbox",
         booleanSetter("enabled", &TCCommonFunctionality::setSimulatesAskToBuyInSandbox)},
        {"setProxyURLString", setter("proxyURLString", &TCCommonFunctionality::setProxyURLString)},
        {"getCustomerInfo", completing(&TCCommonFunctionality::getCustomerInfo)},
        {"syncPurchases", completing(&TCCommonFunctionality::syncPurchases)},
        {"enableAdServicesAttributionTokenCollection",
         [](Self& self, Args&, const Result& result) {
           // The check is against 11.1. Below it, the request is only logged, and either way Dart
           // gets null.
           if (self.systemAtLeast(11, 1)) {
             self.layer_.enableAdServicesAttributionTokenCollection();
           } else {
             self.log_(kAdServicesWarning);
           }
           result(Value());
         }},
        {"recordPurchaseForProductID",
         [](Self& self, Args& args, const Result& result) {
           // The system is checked before the argument is read. On an older system the call
           // answers null even when productIdentifier is missing or mistyped.
           if (!self.systemAtLeast(12, 0)) {
             self.log_(kRecordPurchaseWarning);
             result(Value());
             return;
           }
           Value product = args.any("productIdentifier");
           if (args.refused(result, kInvalidArgumentsCode)) return;
           self.layer_.recordPurchaseForProductID(product, getResponseCompletionBlock(result));
         }},
        {"isAnonymous",
         [](Self& self, Args&, const Result& result) { result(Value(self.layer_.isAnonymous())); }},
        {"isConfigured", [](Self& self, Args&,
                            const Result& result) { result(Value(self.layer_.isConfigured())); }},
        {"checkTrialOrIntroductoryPriceEligibility",
         [](Self& self, Args& args, const Result& result) {
           Value identifiers = args.any("productIdentifiers");
           if (args.refused(result, kInvalidArgumentsCode)) return;
           // The answer is the eligibility dictionary exactly as the layer builds it.
           self.layer_.checkTrialOrIntroductoryPriceEligibility(
               identifiers,
               [result](Dictionary eligibility) { result(Value(std::move(eligibility))); });
         }},
        {"invalidateCustomerInfoCache",
         [](Self& self, Args&, const Result& result) {
           self.layer_.invalidateCustomerInfoCache();
           result(Value());
         }},
        {"presentCodeRedemptionSheet",
         [](Self& self, Args&, const Result& result) {
           // This entry always logs and answers null; the layer is never called for this method.
           self.log_(kCodeRedemptionWarning);
           result(Value());
         }},
        {"setAttributes", setter("attributes", &TCCommonFunctionality::setAttributes)},
    };
    for (auto& entry : group) entries.push_back(std::move(entry));
    // The twenty table rows follow setAttributes. Each row's key and member are captured in its
    // own setter entry.
    for (const AttributeSetter& s : kAttributeSetters) {
      entries.emplace_back(s.method, setter(s.key, s.setter));
    }
    Entries devices{
        {"collectDeviceIdentifiers",
         [](Self& self, Args&, const Result& result) {
           self.layer_.collectDeviceIdentifiers();
           result(Value());
         }},
        {"canMakePayments",
         [](Self& self, Args& args, const Result& result) {
           Value features = args.any("features");
           if (args.refused(result, kInvalidArgumentsCode)) return;
           // The answer is the boolean the layer returns directly; no completion is involved.
           result(Value(self.layer_.canMakePaymentsWithFeatures(features)));
         }},
    };
    for (auto& entry : devices) entries.push_back(std::move(entry));
  }

  // Refunds, promoted products, in-app messages, the log handler, win-back offers and web
  // purchases.
  static void addStoreFeatures(Entries& entries) {
    // The three refund entries, close and syncAmazonPurchase answer null without touching the
    // layer or the log.
    Entries group{
        {"beginRefundRequestForActiveEntitlement", answerNull},
        {"beginRefundRequestForProduct", answerNull},
        {"beginRefundRequestForEntitlement", answerNull},
        {"getPromotionalOffer",
         [](Self& self, Args& args, const Result& result) {
           Value product = args.any("productIdentifier");
           Value discount = args.any("discountIdentifier");
           if (args.refused(result, kInvalidArgumentsCode)) return;
           self.layer_.promotionalOfferForProductIdentifier(product, discount,
                                                            getResponseCompletionBlock(result));
         }},
        {"startPromotedProductPurchase",
         [](Self& self, Args& args, const Result& result) {
           // Together with the bounds check below, this refuses a missing, null, string or
           // fractional ID, as well as one outside 0 to size-1.
           int64_t callbackID = args.integer("callbackID");
           if (args.refused(result, kInvalidArgumentsCode)) return;
           TCStartPurchaseBlock startPurchase;
           {
             // The lock covers only the lookup. The block is copied out so that
             // makeDeferredPurchase runs unlocked while delegate threads may keep appending.
             dispatch::MutexLock lock(self.mu_);
             // The signed ID is bounds-checked: -1 fails the first test, and with two blocks
             // stored the ID 2 fails the second.
             if (callbackID >= 0 &&
                 static_cast<uint64_t>(callbackID) < self.startPurchaseBlocks_.size()) {
               // The block is copied, not moved, so it stays stored and the same ID can start a
               // purchase again.
               startPurchase = self.startPurchaseBlocks_[static_cast<size_t>(callbackID)];
             }
           }
           if (!startPurchase) {
             // fail() records the message, so the refused() call below answers invalid-arguments
             // for an ID that read cleanly but matched nothing.
             args.fail("no promoted product has callback ID " + std::to_string(callbackID));
             args.refused(result, kInvalidArgumentsCode);
             return;
           }
           self.layer_.makeDeferredPurchase(startPurchase, getResponseCompletionBlock(result));
         }},
        {"showInAppMessages",
         [](Self& self, Args& args, const Result& result) {
           (void)args.any("types");  // Read for symmetry with other platforms; it has no effect.
           if (args.refused(result, kInvalidArgumentsCode)) return;
           // This is reached only when the arguments read cleanly; each such call logs the warning
           // and answers null.
           self.log_(kInAppMessagesWarning);
           result(Value());
         }},
        {"close", answerNull},
        {"setLogHandler",
         [](Self& self, Args&, const Result& result) {
           // The plugin is captured weakly so that the layer's handler does not keep it alive.
           // Once the plugin is gone, log lines are dropped.
           std::weak_ptr<PurchasesFlutterPlugin> weak = self.self_;
           self.layer_.setLogHanderOnLogReceived([weak](const Dictionary& entry) {
             if (auto plugin = weak.lock())
               plugin->invokeDart(PurchasesLogHandlerEvent, Value(entry));
           });
           // Dart is answered before this returns, while forwarded log lines only reach Dart on a
           // later turn of the main queue.
           result(Value());
         }},
        {"syncAmazonPurchase", answerNull},
        {"eligibleWinBackOffersForProduct", winBack([](Self& self, Args& args) -> Call {
           Value product = args.any("productIdentifier");
           // The lambda owns copies of the values that were read, and it runs only when refused()
           // found nothing.
           return [&self, product](TCResponseBlock done) {
             self.layer_.eligibleWinBackOffersForProductIdentifier(product, std::move(done));
           };
         })},
        {"purchaseProductWithWinBackOffer", winBack([](Self& self, Args& args) -> Call {
           Value product = args.any("productIdentifier");
           Value offer = args.any("winBackOfferIdentifier");
           return [&self, product, offer](TCResponseBlock done) {
             self.layer_.purchaseProductWithWinBackOffer(product, offer, std::move(done));
           };
         })},
        {"purchasePackageWithWinBackOffer", winBack([](Self& self, Args& args) -> Call {
           Value package = args.any("packageIdentifier");
           Value context = args.any("presentedOfferingContext");
           Value offer = args.any("winBackOfferIdentifier");
           return [&self, package, context, offer](TCResponseBlock done) {
             self.layer_.purchasePackageWithWinBackOffer(package, context, offer, std::move(done));
           };
         })},
        {"isWebPurchaseRedemptionURL",
         [](Self& self, Args& args, const Result& result) {
           // urlString is passed to the layer unchanged, and its boolean verdict is the answer.
           Value url = args.any("urlString");
           if (args.refused(result, kInvalidArgumentsCode)) return;
           result(Value(self.layer_.isWebPurchaseRedemptionURL(url)));
         }},
        {"redeemWebPurchase",
         completingWith("redemptionLink", &TCCommonFunctionality::redeemWebPurchaseWithUrlString)},
    };
    for (auto& entry : group) entries.push_back(std::move(entry));
  }
};

// The groups are added in a fixed order: purchasing, then settings, then store features.
PurchasesFlutterPlugin::Methods* PurchasesFlutterPlugin::MakeMethods() {
  MethodGroups::Entries entries;
  MethodGroups::addPurchasing(entries);
  MethodGroups::addSettings(entries);
  MethodGroups::addStoreFeatures(entries);
  // The table is allocated once for methods(), which keeps it for the life of the process.
  return new Methods(std::move(entries));
}

void PurchasesFlutterPlugin::handleMethodCall(const flutter::FlutterMethodCall& call,
                                              flutter::FlutterResult result) {
  // Names are matched exactly, so "getofferings" is not found. An unknown name answers
  // not-implemented before its arguments are looked at.
  const Method* method = methods().find(call.method());
  if (!method) {
    result(flutter::FlutterMethodNotImplemented());
    return;
  }
  // Arguments that are no map are refused only by a method that reads them.
  flutter::ChannelArguments args =
      flutter::ChannelArguments::ofMap(call.method(), call.arguments());
  (*method)(*this, args, result);
}
