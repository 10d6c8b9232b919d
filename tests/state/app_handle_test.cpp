#include <gtest/gtest.h>

#include "state/app_error.h"
#include "state/app_handle.h"
#include "state/json_text.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

TEST(EmitToMain, SendsCompactPayloadAndDropsRefusedNames)
{
    testing::RecordingEventSink sink;
    AppHandle app;
    app.events = &sink;

    emit_to_main(app, "dl://progress", nlohmann::ordered_json{{"slug", "a"}, {"phase", "queued"}});
    emit_to_main(app, "auth://changed", nlohmann::json{{"user", nullptr}});
    emit_to_main(app, "deeplink", nlohmann::json{{"b", 1}, {"a", 2}});
    emit_to_main(app, "\xC3\xA9v\xC3\xA9nement_1", nullptr);  // letters of any script pass
    emit_to_main(app, "bad name", nullptr);
    emit_to_main(app, "bad.name", nullptr);
    emit_to_main(app, "", nullptr);

    auto events = sink.events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].payload_text, R"({"slug":"a","phase":"queued"})");
    EXPECT_EQ(events[1].payload_text, R"({"user":null})");
    EXPECT_EQ(events[2].payload_text, R"({"a":2,"b":1})");

    AppHandle without_window;  // no page yet: dropped silently
    emit_to_main(without_window, "deeplink", nullptr);
}

TEST(AppErrorJson, ThreeMembersInOrder)
{
    EXPECT_EQ(dump_json(app_error_to_json(AppError{"bad_slug", "Invalid game id", 0})),
              R"({"code":"bad_slug","message":"Invalid game id","status":0})");
    EXPECT_EQ(dump_json(app_error_to_json(AppError{"http_error", "x", 65535})),
              R"({"code":"http_error","message":"x","status":65535})");
}

}  // namespace
}  // namespace tolvane
