/*
 * Checks how events reach the page and how errors become JSON. emit_to_main serialises a payload
 * compactly and hands it to the sink attached through AppHandle::events, dropping events whose
 * names it refuses. app_error_to_json gives code, message and status in that order, and shortens
 * long messages.
 */
#include <gtest/gtest.h>

#include "state/app_error.h"
#include "state/app_handle.h"
#include "state/json_text.h"
#include "state/text.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

TEST(EmitToMain, SendsCompactPayloadAndDropsRefusedNames)
{
    // The recording sink keeps every event it receives, so the test can read back each serialised
    // payload.
    testing::RecordingEventSink sink;
    AppHandle app;
    app.events = &sink;

    // An ordered_json keeps insertion order, so "slug" stays before "phase" in the compact text.
    emit_to_main(app, "dl://progress", nlohmann::ordered_json{{"slug", "a"}, {"phase", "queued"}});
    emit_to_main(app, "auth://changed", nlohmann::json{{"user", nullptr}});
    // A plain json object sorts its keys, so "b" then "a" comes out as {"a":2,"b":1}.
    emit_to_main(app, "deeplink", nlohmann::json{{"b", 1}, {"a", 2}});
    emit_to_main(app, "\xC3\xA9v\xC3\xA9nement_1", nullptr);  // letters of any script pass
    // A blank, a dot and an empty name are all refused, so of the seven calls only the first four
    // reach the sink.
    emit_to_main(app, "bad name", nullptr);
    emit_to_main(app, "bad.name", nullptr);
    emit_to_main(app, "", nullptr);

    auto events = sink.events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].payload_text, R"({"slug":"a","phase":"queued"})");
    EXPECT_EQ(events[1].payload_text, R"({"user":null})");
    EXPECT_EQ(events[2].payload_text, R"({"a":2,"b":1})");

    // Nothing is asserted here: the call must simply return, because no sink is attached.
    AppHandle without_window;  // no page yet: dropped silently
    emit_to_main(without_window, "deeplink", nullptr);
}

TEST(AppErrorJson, ThreeMembersInOrder)
{
    EXPECT_EQ(dump_json(app_error_to_json(AppError{"bad_slug", "Invalid game id", 0})),
              R"({"code":"bad_slug","message":"Invalid game id","status":0})");
    // A status of 65535 is written back unchanged as a number.
    EXPECT_EQ(dump_json(app_error_to_json(AppError{"http_error", "x", 65535})),
              R"({"code":"http_error","message":"x","status":65535})");
}

// A message naming a path thousands of bytes long keeps its start and its cause, and no
// UTF-8 sequence is cut in two.
TEST(AppErrorJson, LongMessagesAreCutInTheMiddle)
{
    // A text of exactly MOST_ERROR_TEXT_BYTES comes back whole, so the limit is inclusive.
    std::string fits(MOST_ERROR_TEXT_BYTES, 'x');
    EXPECT_EQ(readable_error_text(fits), fits);
    std::string deep;
    // Each level adds a two-byte UTF-8 sequence and a slash, so 1100 levels give 3300 bytes, and a
    // cut point can fall inside a sequence.
    for (int level = 0; level < 1100; ++level) deep += "\xC3\xA9/";
    std::string message = "/games/.staging/moss-1/" + deep + ": Too many open files";
    auto cut = app_error_to_json(io_app_error(message))["message"].get<std::string>();
    EXPECT_LE(cut.size(), MOST_ERROR_TEXT_BYTES);
    EXPECT_TRUE(cut.starts_with("/games/.staging/moss-1/"));
    EXPECT_TRUE(cut.ends_with("/: Too many open files"));
    EXPECT_NE(cut.find("\u2026"), std::string::npos);
    EXPECT_TRUE(is_valid_utf8(cut));
}

}  // namespace
}  // namespace tolvane
