// The transport state record: parsing tables, batches and their change flags.
#include "KSTNDLNA/Control/KSTNRendererDeviceState.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace kst {
namespace {

using Text = std::optional<std::string>;

TEST(KSTNRendererDeviceState, ParsingTables) {
  // Matching is by exact, case-sensitive text. "Playing", "RECORDING", an empty string and no
  // value at all give the same state as NO_MEDIA_PRESENT, so a caller cannot tell an unknown
  // answer from an empty renderer.
  const struct {
    Text text;
    KSTNRendererTransportState state;
  } states[] = {
      {"PLAYING", KSTNRendererTransportStatePlaying},
      {"PAUSED_PLAYBACK", KSTNRendererTransportStatePaused},
      {"STOPPED", KSTNRendererTransportStateStopped},
      {"TRANSITIONING", KSTNRendererTransportStateTransitioning},
      {"NO_MEDIA_PRESENT", KSTNRendererTransportStateNoMediaPresent},
      {"RECORDING", KSTNRendererTransportStateNoMediaPresent},
      {"Playing", KSTNRendererTransportStateNoMediaPresent},
      {"", KSTNRendererTransportStateNoMediaPresent},
      {std::nullopt, KSTNRendererTransportStateNoMediaPresent},
  };
  for (const auto& c : states)
    EXPECT_EQ(KSTNRendererDeviceState::parseTransportState(c.text), c.state)
        << c.text.value_or("none");

  // An unknown or missing status reads as OK, not as an error: "uri" in lower case gives OK, while
  // "URI" has a status of its own.
  const struct {
    Text text;
    KSTNRendererTransportStatus status;
  } statuses[] = {
      {"OK", KSTNRendererTransportStatusOK},
      {"ERROR_OCCURRED", KSTNRendererTransportStatusErrorOccurred},
      {"STATUS_MEDIA_END", KSTNRendererTransportStatusMediaEnd},
      {"URI", KSTNRendererTransportStatusURI},
      {"PREPARE", KSTNRendererTransportStatusPrepare},
      {"uri", KSTNRendererTransportStatusOK},
      {std::nullopt, KSTNRendererTransportStatusOK},
  };
  for (const auto& c : statuses)
    EXPECT_EQ(KSTNRendererDeviceState::parseTransportStatus(c.text), c.status)
        << c.text.value_or("none");

  // The result is a bit mask, and the list is split at commas without trimming. "Play,Pause,Stop"
  // sets 1 + 2 + 4 = 7, but with a space after each comma the later names no longer match and just
  // the 1 of Play is left.
  EXPECT_EQ(KSTNRendererDeviceState::parseTransportActions("Play,Pause,Stop"), 7);
  EXPECT_EQ(KSTNRendererDeviceState::parseTransportActions("Play, Pause, Stop"), 1);
  // 56 is 8 + 16 + 32, one bit each for Seek, Previous and Next; Record adds none.
  EXPECT_EQ(KSTNRendererDeviceState::parseTransportActions("Seek,Previous,Next,Record"), 56);
  EXPECT_EQ(KSTNRendererDeviceState::parseTransportActions(""), 0);

  // Indexed by the raw state number, 0 to 6. These are display texts with their own spelling,
  // "PAUSED" where the renderer sends "PAUSED_PLAYBACK". A number below the range, such as -1,
  // gives "None" like 6 does.
  const char* texts[] = {"PLAYING",        "PAUSED",    "STOPPED", "TRANSITIONING",
                         "NOMEDIAPRESENT", "BUFFERING", "None"};
  for (int32_t s = 0; s <= 6; ++s)
    EXPECT_EQ(KSTNRendererDeviceState::transportStateString(s), texts[s]) << s;
  EXPECT_EQ(KSTNRendererDeviceState::transportStateString(-1), "None");
}

TEST(KSTNRendererDeviceState, ANewRecord) {
  KSTNRendererDeviceState state;
  EXPECT_EQ(state.transportState(), KSTNRendererTransportStateNoMediaPresent);
  EXPECT_EQ(state.transportStateString(), "NOMEDIAPRESENT");
  EXPECT_EQ(state.transportStatus(), KSTNRendererTransportStatusOK);
  EXPECT_EQ(state.trackPosition(), 0);
  // The URI starts as an empty string, not as no value. The batches below depend on the
  // difference: an empty URI equals this start value, and a missing one does not.
  EXPECT_EQ(state.trackURI(), std::string());
  EXPECT_EQ(state.transportStatusString(), std::nullopt);
  EXPECT_EQ(state.transportActions(), 1);
  EXPECT_FALSE(state.trackURIChanged() || state.transportStateChanged() ||
               state.transportStatusChanged());
}

// Each row is one batch on the same record; the flags are those it leaves.
TEST(KSTNRendererDeviceState, BatchesApplyWholeAndSetTheChangeFlags) {
  struct Batch {
    const char* what;
    Text state, status;  // no transport answer when both are "skip"
    bool position;       // a position answer in the batch
    Text uri;            // its track URI
    double seconds;      // its position
    bool abort;          // aborted instead of applied
    bool uriChanged, stateChanged, statusChanged;
    KSTNRendererTransportState appliedState;
    double appliedPosition;
  };
  const Batch batches[] = {
      {"an empty URI on a new record is no change", "STOPPED", "OK", true, std::string(), 0, false,
       false, true, false, KSTNRendererTransportStateStopped, 0},
      {"same state again", "STOPPED", "OK", true, std::string(), 0, false, false, false, false,
       KSTNRendererTransportStateStopped, 0},
      {"a URI and playing", "PLAYING", "OK", true, "http://a/1", 4.0, false, true, true, false,
       KSTNRendererTransportStatePlaying, 4.0},
      {"an aborted batch changes nothing", "STOPPED", "ERROR_OCCURRED", true, "http://b/2", 9.0,
       true, true, true, false, KSTNRendererTransportStatePlaying, 4.0},
      {"transport only: the pending position is applied again", "PAUSED_PLAYBACK", "URI", false,
       std::nullopt, 0, false, true, true, true, KSTNRendererTransportStatePaused, 9.0},
      {"a URI of none is a change", "PAUSED_PLAYBACK", "URI", true, std::nullopt, 9.0, false, true,
       false, false, KSTNRendererTransportStatePaused, 9.0},
      {"and stays one while it is none", "PAUSED_PLAYBACK", "URI", true, std::nullopt, 9.0, false,
       true, false, false, KSTNRendererTransportStatePaused, 9.0},
  };
  // Declared outside the loop so that applied values, pending values and flags carry over from row
  // to row.
  KSTNRendererDeviceState state;
  for (const auto& b : batches) {
    SCOPED_TRACE(b.what);
    state.beginUpdates();
    EXPECT_TRUE(state.isUpdating());
    state.didReceiveTransportInfo(b.state, b.status, 1);
    if (b.position) state.didReceivePositionInfo(1, b.uri, "", 60, b.seconds);
    if (b.abort)
      state.abortUpdates();
    else
      state.endUpdates();
    EXPECT_FALSE(state.isUpdating());
    // After an abort the flags are still those of the last applied batch: the aborted row expects
    // true, true, false, exactly as the row before it.
    EXPECT_EQ(state.trackURIChanged(), b.uriChanged);
    EXPECT_EQ(state.transportStateChanged(), b.stateChanged);
    EXPECT_EQ(state.transportStatusChanged(), b.statusChanged);
    EXPECT_EQ(state.transportState(), b.appliedState);
    EXPECT_EQ(state.trackPosition(), b.appliedPosition);
  }
  EXPECT_EQ(state.transportStatusString(), "URI");
  EXPECT_EQ(state.transportStateString(), "PAUSED");
  // No batch reported any actions, yet the 1 of a new record is now 0, so a batch without an
  // actions answer does not preserve the earlier mask.
  EXPECT_EQ(state.transportActions(), 0);
}

TEST(KSTNRendererDeviceState, WritingOutsideABatchIsAProgrammingError) {
  KSTNRendererDeviceState state;
  // Written as try and catch because the message text is checked too, which EXPECT_THROW cannot
  // do.
  try {
    state.didReceivePositionInfo(1, "http://a/1", "", 10, 5);
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "You must use the beginUpdates method before updating data");
  }
  EXPECT_THROW(state.didReceiveTransportInfo("PLAYING", "OK", 1), std::logic_error);
  EXPECT_THROW(state.didReceiveTransportActions("Play"), std::logic_error);
  // An empty batch would apply whatever is pending. URI and position still have their start values
  // afterwards, so the refused calls threw before they stored anything.
  state.beginUpdates();
  state.endUpdates();
  EXPECT_EQ(state.trackURI(), std::string());
  EXPECT_EQ(state.trackPosition(), 0);
}

}  // namespace
}  // namespace kst
