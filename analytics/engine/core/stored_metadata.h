// What the event writer (ZIVRawEventWriter) can put into the metadata bundle of raw events, as the
// checks a stored metadata row must pass when it is read back. A row that holds more than any write
// could have made (written by another process, or a damaged file) would go into every bundle of its
// events: it could make each one too large to store, or fail to decode at all (a text past what a
// decode takes). What no write makes is dropped from it, on the stored bytes, before any decode.
//
// The writer's bounds:
// - user properties: the rows of the store, each with a name and a value that the checks of a
//   property being set accept (a name of at most 24 code points; a value of at most 36, or 256
//   for "_id" and "_gbraid", 512 for "_psmvalue" and "_psmvalue_gads"), each name once, at most
//   ZIVDatabaseAllUserAttributeMaxCount of them and at most the largest public limit a server
//   setting allows of public names (later ones are refused when set, so the first are kept);
// - the core platform services (tag 73): the names a served configuration lists, joined, within
//   what a decode takes for one text (ZIVMetadataCorePlatformServicesMaxBytes);
// - every other field: identifiers, versions, names, a language, consent letters, the on-device
//   conversion values and a few integers, each far below ZIVMetadataFieldMaxBytes.
//
// A field the upload writes into every bundle that lacks it (the consent diagnostics, the DMA
// region and the core platform services, tags 71 to 73) still reaches the service when it is
// dropped here: it is said, not counted lost.
//
// Thread safety: a free function on the caller's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "analytics/proto/message_base.h"
#include "analytics/proto/message_info.h"
#include "platform/foundation/value.h"

class APMPBMeasurementBundle;

// The most bytes one user property of a metadata row, or one other field of it (all occurrences of
// its tag together), may encode to: well above the largest that a write makes (about 2,200 bytes,
// a 24-code-point name and a 512-code-point value of four bytes each).
inline constexpr size_t ZIVMetadataFieldMaxBytes = 4096;

// The most bytes the core platform services field (key and length included) may encode to: the
// engine writes the names a served configuration lists, joined, and keeps them as far as the
// row's decode takes one text (kNanoMaxStringLength), the bound each served name has too; a longer
// text would fail the decode of the whole row.
inline constexpr size_t ZIVMetadataCorePlatformServicesMaxBytes =
    APMPLengthDelimitedFieldSize(73, kNanoMaxStringLength);

// What a check dropped from a metadata row.
struct ZIVDroppedMetadataParts {
  // User properties no write could have stored: larger than ZIVMetadataFieldMaxBytes, refused by
  // the checks of a property being set, a name met before, or past the most the store may hold.
  int64_t userProperties = 0;
  // Other fields larger than their bound.
  int64_t fields = 0;
  // Of `fields`, those the upload writes again into a bundle that lacks them: not lost.
  int64_t rewrittenFields = 0;

  int64_t total() const { return userProperties + fields; }
  // What does not reach the service.
  int64_t lost() const { return userProperties + fields - rewrittenFields; }
};

struct ZIVCheckedMetadata {
  // The row decoded without what was dropped; null when even that does not decode.
  std::shared_ptr<APMPBMeasurementBundle> metadata;
  ZIVDroppedMetadataParts dropped;
  // The encoding of `metadata`, for the stored row, when anything was dropped.
  std::optional<fnd::Data> cutDown;
};

// The stored metadata row `stored` without what no write of the engine could have put into it. A
// property the checks refuse is logged by them (13000), as when it is set.
ZIVCheckedMetadata ZIVMetadataWithinWrittenBounds(const fnd::Data& stored);
