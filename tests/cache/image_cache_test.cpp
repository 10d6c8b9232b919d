#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "cache/image_cache.h"
#include "cache/image_scheme.h"
#include "cache/response_cache.h"
#include "runtime/runtime.h"
#include "state/json_text.h"
#include "state/text.h"
#include "support/fake_store.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::Delivery;
using testing::FakeAnswer;

// A downloaded image is expected in img under exactly this name.
std::string cache_file_name(std::string_view url)
{
    return sha256_hex(url).substr(0, 32);
}

// Uppercase hex shows that address decoding accepts either case.
std::string upper_hex(std::string_view text)
{
    std::string hex = to_hex_lower(text);
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
}

const std::string PNG = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\x01');

TEST(SniffImageType, MagicThenNameThenSvgText)
{
    // riff12 and ftyp are 12-byte headers; the cases show each needs at least one more byte before
    // it is recognised.
    const std::string riff12 = std::string("RIFF\0\0\0\0WEBP", 12);
    const std::string ftyp = std::string("\0\0\0\x1c" "ftypavif", 12);
    struct Case {
        std::string bytes, name, type;
    };
    // Magic bytes beat the name ('a.svg' holding PNG bytes is png). The name rule needs an exact
    // lowercase .svg ending with nothing after it. The text rule is case-sensitive and scans only
    // a bounded prefix: 250 spaces before <svg still match, 300 before <?xml do not.
    const Case cases[] = {
        {PNG, "a.svg", "image/png"},
        {"\xFF\xD8\xFF", "x", "image/jpeg"},
        {"\xFF\xD8\xFF\xE0 rest", "x", "image/jpeg"},
        {"\xFF\xD8", "x", "application/octet-stream"},
        {"GIF89a...", "x", "image/gif"},
        {riff12, "x", "application/octet-stream"},
        {riff12 + "!", "x", "image/webp"},
        {ftyp + "!", "x", "image/avif"},
        {std::string("\0\0\0\x1c" "ftypavis!", 13), "x", "image/avif"},
        {ftyp, "x", "application/octet-stream"},
        {std::string("\0\0\1\0", 4), "x", "image/x-icon"},
        {"", "x.svg", "image/svg+xml"},
        {"", ".svg", "image/svg+xml"},
        {"", "x.SVG", "application/octet-stream"},
        {"", "x.svg?v=2", "application/octet-stream"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF\r\n <svg xmlns>", "x", "image/svg+xml"},
        {"\xE3\x80\x80\xC2\x85<?xml version", "x", "image/svg+xml"},
        {" \xEF\xBB\xBF<svg>", "x", "application/octet-stream"},
        {"<SVG>", "x", "application/octet-stream"},
        {std::string(300, ' ') + "<?xml", "x", "application/octet-stream"},
        {std::string(250, ' ') + "<svg", "x", "image/svg+xml"},
        {std::string(254, ' ') + "\xC3\xA9<svg", "x", "application/octet-stream"},
        {std::string(255, ' ') + "\xC3\xA9<svg", "x", "application/octet-stream"},
        {"<svg\xFF", "x", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(sniff_image_type(c.bytes, c.name), c.type) << to_hex_lower(c.bytes.substr(0, 16));
}

TEST(StoreImageFile, WritesThroughATemporaryAndLeavesNoneBehind)
{
    testing::TempDir dir;
    auto target = dir / "img" / "0123456789abcdef0123456789abcdef";
    // A second write replaces the first, creates the missing img folder on the first call and
    // leaves no temporary beside the target.
    ASSERT_TRUE(store_image_file(target, "first"));
    ASSERT_TRUE(store_image_file(target, "second"));
    EXPECT_EQ(read_file_bytes(target), "second");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "img"), {}), 1);

    std::ofstream(dir / "blocker") << "file";
    // A parent that is a regular file makes the write return false rather than throw.
    EXPECT_FALSE(store_image_file(dir / "blocker" / "x", "bytes"));
}

class ImageScheme : public testing::StoreTest {
protected:
    // Encodes the address as lowercase hex, as the scheme path expects, with default fetch limits
    // unless given.
    ImageResponse serve(std::string_view url, ImageFetchLimits limits = {}) { return serve_image(app(), to_hex_lower(url), limits); }

    static std::optional<std::string> header(const ImageResponse& response, std::string_view name)
    {
        for (const auto& [key, value] : response.headers)
            if (key == name) return value;
        return std::nullopt;
    }

    std::vector<std::string> image_files()
    {
        std::vector<std::string> names;
        std::error_code error;
        // The error_code overload yields no names while img does not exist yet.
        for (const auto& entry : std::filesystem::directory_iterator(state().cache_dir / "img", error))
            names.push_back(entry.path().filename().string());
        return names;
    }
};

TEST_F(ImageScheme, AddressDecodingAndKinds)
{
    struct Case {
        std::string path;
        std::uint16_t status;
        std::string body;
    };
    const Case cases[] = {
        {"", 400, ""},
        {"/", 400, ""},
        {"616", 400, "bad image url"},
        {"6g", 400, "bad image url"},
        {"%41", 400, "bad image url"},
        {"ff", 400, "bad image url"},
        {"c3", 400, "bad image url"},
        {"/6162", 400, ""},
        {"//6162?x=zz", 400, ""},
        {to_hex_lower("HTTP://x/a.png"), 400, ""},
        {to_hex_lower("Https://x/a.png"), 400, ""},
        {to_hex_lower("fixture:/a.png"), 400, ""},
        {to_hex_lower("fixture://a.png"), 404, ""},
        {to_hex_lower("fixture://../../etc/passwd"), 404, ""},
        {"687474703A2F2F", 502, ""},
    };
    for (const auto& c : cases) {
        auto response = serve_image(app(), c.path);
        EXPECT_EQ(response.status, c.status) << c.path;
        EXPECT_EQ(response.body, c.body) << c.path;
        EXPECT_EQ(header(response, "Content-Type"), "text/plain");
        EXPECT_EQ(header(response, "Cache-Control"), "no-store");
        // Error responses carry exactly these two headers, Content-Type first.
        ASSERT_EQ(response.headers.size(), 2u);
        EXPECT_EQ(response.headers[0].first, "Content-Type");
    }
}

TEST_F(ImageScheme, OnlyTheMainViewIsServed)
{
    // Only the exact label 'main' is served; other labels, a different case or an empty one get a
    // bare 403 without any request.
    for (auto label : {"play-game", "Main", ""}) {
        auto response = image_protocol_handler(app(), label, to_hex_lower(store.url("/a.png")));
        EXPECT_EQ(response.status, 403);
        EXPECT_TRUE(response.headers.empty());
        EXPECT_TRUE(response.body.empty());
    }
    EXPECT_TRUE(store.requests().empty());
}

TEST_F(ImageScheme, DownloadsOnceWithoutTheSignInThenServesTheCache)
{
    sign_in("secret");
    // The store labels the body image/jpeg, but the type served comes from the bytes: image/png.
    store.route("GET", "/a.png", FakeAnswer{200, PNG, "image/jpeg"});
    const std::string url = store.url("/a.png");

    auto first = image_protocol_handler(app(), "main", to_hex_lower(url));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, PNG);
    EXPECT_EQ(header(first, "Content-Type"), "image/png");
    EXPECT_EQ(header(first, "Cache-Control"), "public, max-age=31536000, immutable");
    auto sent = store.requests_to("GET", "/a.png");
    ASSERT_EQ(sent.size(), 1u);
    // The sign-in token is never sent to the image host.
    EXPECT_FALSE(sent[0].header("Authorization"));
    EXPECT_EQ(image_files(), std::vector<std::string>{cache_file_name(url)});

    store.stop();
    // With the store stopped the bytes come from the cache, and '//' plus uppercase hex reach the
    // same file.
    auto again = serve_image(app(), "//" + upper_hex(url));
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, PNG);
}

TEST_F(ImageScheme, FailedDownloadsAre502AndStoreNothing)
{
    store.route("GET", "/404", FakeAnswer{404, PNG, "image/png"});
    store.route("GET", "/500", FakeAnswer{500, "", "text/plain"});
    store.route("GET", "/304", FakeAnswer{304, "", "image/png"});
    FakeAnswer slow{200, PNG, "image/png"};
    slow.head_delay = 5s;
    store.route("GET", "/slow", slow);
    store.route("GET", "/stall", FakeAnswer{200, PNG, "image/png", {}, Delivery::StallBody});
    store.route("GET", "/break", FakeAnswer{200, PNG, "image/png", {}, Delivery::BreakBody});
    // 404 and 304 fail even with an image body, slow headers and stalled bodies hit the 400 ms
    // limit, and a broken body ends early; no case leaves a file.
    for (auto target : {"/404", "/500", "/304", "/slow", "/stall", "/break", "/unrouted"}) {
        auto response = serve(store.url(target), {.timeout = 400ms});
        EXPECT_EQ(response.status, 502) << target;
        EXPECT_EQ(header(response, "Cache-Control"), "no-store");
    }
    EXPECT_EQ(serve(testing::refused_base() + "/a.png").status, 502);
    EXPECT_TRUE(image_files().empty());
}

TEST_F(ImageScheme, SizeLimitByDeclaredAndByDecodedLength)
{
    // Exactly IMAGE_MAX_BYTES is accepted. One byte more fails whether the length is declared,
    // chunked or only known after decoding.
    const std::string at_limit(IMAGE_MAX_BYTES, 'a');
    const std::string over_limit(IMAGE_MAX_BYTES + 1, 'a');
    store.route("GET", "/exact", FakeAnswer{200, at_limit, "application/octet-stream"});
    store.route("GET", "/declared-over", FakeAnswer{200, over_limit, "application/octet-stream"});
    store.route("GET", "/chunked-over", FakeAnswer{200, over_limit, "application/octet-stream", {}, Delivery::Chunked});
    // Text is gzip-compressed on the wire: a small declared length, a large decoded body.
    store.route("GET", "/gzip-over", FakeAnswer{200, over_limit, "text/plain"});

    auto exact = serve(store.url("/exact"));
    EXPECT_EQ(exact.status, 200);
    EXPECT_EQ(exact.body.size(), IMAGE_MAX_BYTES);
    EXPECT_EQ(image_files().size(), 1u);

    for (auto target : {"/declared-over", "/chunked-over", "/gzip-over"}) {
        EXPECT_EQ(serve(store.url(target)).status, 502) << target;
    }
    EXPECT_EQ(image_files().size(), 1u);
}

TEST_F(ImageScheme, EmptyImageIsStoredAndServed)
{
    store.route("GET", "/empty", FakeAnswer{200, "", "image/png"});
    // An empty body falls back to the name for its type, so the .svg address gets image/svg+xml
    // though the store said image/png. The empty file is still cached and served after the store
    // stops.
    store.route("GET", "/empty.svg", FakeAnswer{200, "", "image/png"});
    auto plain = serve(store.url("/empty"));
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, "");
    EXPECT_EQ(header(plain, "Content-Type"), "application/octet-stream");
    EXPECT_EQ(header(serve(store.url("/empty.svg")), "Content-Type"), "image/svg+xml");
    store.stop();
    EXPECT_EQ(serve(store.url("/empty")).status, 200);
}

TEST_F(ImageScheme, CommandsNeverWaitBehindImagesOfAStalledHost)
{
    // A host that takes connections and never answers: every image waits for its time limit.
    int host = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Binding the zeroed address picks a free loopback port. The socket listens but never accepts,
    // so connections sit in the 512-entry backlog with no answer.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(host, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(host, 512), 0);
    ASSERT_EQ(::getsockname(host, reinterpret_cast<sockaddr*>(&address), &length), 0);
    auto base = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/cover-";

    constexpr int IMAGES = 300;
    std::mutex mutex;
    std::condition_variable changed;
    int finished = 0;
    for (int i = 0; i < IMAGES; ++i) {
        // Queues 300 requests, each counting itself finished in its callback under the mutex.
        serve_image_request(app(), "main", to_hex_lower(base + std::to_string(i) + ".png"), [&](ImageResponse) {
            std::lock_guard lock(mutex);
            ++finished;
            changed.notify_all();
        });
    }
    std::promise<void> command;
    // A task spawned after them must run within 2 s, so pending image fetches cannot hold up other
    // runtime work.
    app().runtime->spawn([&] { command.set_value(); });
    EXPECT_EQ(command.get_future().wait_for(std::chrono::seconds(2)), std::future_status::ready);

    // Closing the host resets what it held; the rest of the images fail at once.
    ::close(host);
    std::unique_lock lock(mutex);
    // Every one of the 300 callbacks must run, with some response, within 30 s.
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return finished == IMAGES; }));
}

TEST_F(ImageScheme, FixtureImagesStayInsideTheFixturesFolder)
{
    testing::TempDir outside;
    std::ofstream(outside / "secret.png", std::ios::binary) << PNG;
    testing::TempDir fixtures;
    std::filesystem::create_directories(fixtures / "img" / "sub");
    std::ofstream(fixtures / "img" / "cover.png", std::ios::binary) << PNG;
    std::ofstream(fixtures / "img" / "logo.svg") << "plain";
    std::filesystem::create_symlink(outside / "secret.png", fixtures / "img" / "link.png");
    // A named pipe is not a regular file and must get 404 like a folder or a missing file.
    ASSERT_EQ(::mkfifo((fixtures / "img" / "pipe.png").c_str(), 0600), 0);
    state().fixtures_dir = fixtures.path();

    struct Case {
        std::string url;
        std::uint16_t status;
        std::string type;
    };
    // '..' anywhere, even inside a name, an absolute path, an embedded NUL and a symlink each give
    // 400. Missing files, folders, the bare root and the pipe give 404.
    const Case cases[] = {
        {"fixture://img/cover.png", 200, "image/png"},
        {"fixture://img/logo.svg", 200, "image/svg+xml"},
        {"fixture://img/missing.png", 404, "text/plain"},
        {"fixture://img/sub", 404, "text/plain"},
        {"fixture://", 404, "text/plain"},
        {"fixture://img/pipe.png", 404, "text/plain"},
        {"fixture://img/../img/cover.png", 400, "text/plain"},
        {"fixture://a..b.png", 400, "text/plain"},
        {"fixture://" + (outside / "secret.png").string(), 400, "text/plain"},
        {std::string("fixture://img/cover.png\0x", 25), 400, "text/plain"},
        {"fixture://img/link.png", 400, "text/plain"},
    };
    for (const auto& c : cases) {
        auto response = serve(c.url);
        EXPECT_EQ(response.status, c.status) << c.url;
        EXPECT_EQ(header(response, "Content-Type"), c.type) << c.url;
        if (c.status == 200) {
            EXPECT_FALSE(response.body.empty());
        }
    }
    EXPECT_TRUE(image_files().empty());  // fixture images are never cached
}

}  // namespace
}  // namespace tolvane
