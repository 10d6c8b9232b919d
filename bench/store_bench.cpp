// Store client benchmark: image cache hits against a bare file read, reading a large cached
// answer, and sequential store calls against a bare libcurl loop on the same loopback store.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <fcntl.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/api_request.h"
#include "cache/image_cache.h"
#include "cache/response_cache.h"
#include "bench_row.h"
#include "commands/bootstrap.h"
#include "commands/dispatcher.h"
#include "http/http_client.h"
#include "state/json_text.h"
#include "state/text.h"
#include "support/fake_store.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

using Clock = std::chrono::steady_clock;

// The median and 99th percentile of one side's samples, in microseconds.
struct Spread {
    double p50_us;
    double p99_us;
};

// Both sides measured in turns, each going first in every other turn, so a slow spell of the
// machine hits both alike.
template <typename Ours, typename Theirs>
std::pair<Spread, Spread> measure_pair(int runs, Ours ours, Theirs theirs)
{
    std::vector<double> our_samples, their_samples;
    // work is taken by reference, so any state a lambda captures (counters, sinks) builds up
    // across all runs.
    auto time_one = [](auto& work, std::vector<double>& samples) {
        auto start = Clock::now();
        work();
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    };
    // Even-numbered runs time ours first and odd-numbered ones theirs first.
    for (int i = 0; i < runs; ++i) {
        if (i % 2 == 0) time_one(ours, our_samples), time_one(theirs, their_samples);
        else time_one(theirs, their_samples), time_one(ours, our_samples);
    }
    auto spread = [](std::vector<double>& samples) {
        std::ranges::sort(samples);
        // Sorts, then takes index size/2 as p50 and size*99/100, clamped to the last index, as
        // p99: 2000 samples give index 1980, while 50 samples give index 49, the maximum.
        return Spread{samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 99 / 100)]};
    };
    return {spread(our_samples), spread(their_samples)};
}

// CPU time used by the calling thread alone, in milliseconds, so time spent waiting or descheduled
// does not count.
double thread_cpu_ms()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The simplest full-file read to compare against: open, fstat for the size, then read until the
// buffer is full; if read returns 0 or an error first, the rest of the string stays zero.
std::string bare_read(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    ::fstat(fd, &info);
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto count = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (count <= 0) break;
        done += static_cast<std::size_t>(count);
    }
    ::close(fd);
    return bytes;
}

void image_cache_hits(testing::TestApp& test_app)
{
    // A 200 KiB and a 2 MiB image.
    for (std::size_t size : {std::size_t(200 * 1024), std::size_t(2 * 1024 * 1024)}) {
        std::string url = "https://cdn.tolvane.games/covers/" + std::to_string(size) + ".png";
        // Four signature bytes followed by filler, so the body is exactly size bytes.
        std::string bytes = "\x89PNG" + std::string(size - 4, '\x5a');
        // The image is stored at the cache's own file path, so both sides of the comparison read
        // the same file.
        auto file = image_cache_file(test_app.state(), url);
        (void)store_image_file(file, bytes);
        // serve_image is addressed by the lower-case hex of the URL, not by the URL itself.
        std::string hex = to_hex_lower(url);

        // sink sums every body size so the timed work has an observable result; it is read at the
        // end only to keep it in use.
        std::size_t sink = 0, failed = 0;
        auto [served, bare] = measure_pair(
            2000,
            [&] {
                auto response = serve_image(test_app.app, hex);
                // Counts any answer that is not a 200 or whose body length differs from the stored
                // image.
                if (response.status != 200 || response.body.size() != size) ++failed;
                sink += response.body.size();
            },
            [&] { sink += bare_read(file).size(); });
        std::string name = "image cache hit, " + std::to_string(size / 1024) + " KiB (p50)";
        if (failed > 0) {
            std::printf("image cache hit %5zu KiB: %zu of 2000 served wrongly\n", size / 1024, failed);
            bench::print_failed_row(name, "bare read", "-", "an image was not served");
            continue;
        }
        std::printf("image cache hit %5zu KiB: scheme p50 %8.1f us p99 %8.1f us | bare read p50 %8.1f us p99 %8.1f us"
                    " | p50 ratio %.2f\n",
                    size / 1024, served.p50_us, served.p99_us, bare.p50_us, bare.p99_us, served.p50_us / bare.p50_us);
        // The ratio is served p50 over bare-read p50; this row has no goal.
        bench::print_row(name, bench::figure(served.p50_us, "us"), bench::figure(bare.p50_us, "us") + " bare read",
                         served.p50_us / bare.p50_us, "-", bench::GoalMet::NoGoal);
        if (sink == 0) std::puts("");
    }
}

void large_cached_answer(testing::TestApp& test_app)
{
    nlohmann::json games = nlohmann::json::array();
    // Measured every 500 games: dumping after each one would make the set-up quadratic.
    while (games.size() % 500 != 0 || dump_json(games).size() < 2 * 1024 * 1024) {
        games.push_back({{"slug", "game-" + std::to_string(games.size())},
                         {"title", "A game with a fairly long title " + std::to_string(games.size())},
                         {"tags", {"rpg", "pixel", "co-op"}},
                         {"latest", {{"version", "1.2.3"}, {"builds", {{{"platform", "linux"}, {"arch", "x64"}}}}}}});
    }
    // The library is stored through the cache, then its file path is taken so the timed read hits
    // the same file.
    cache_put(test_app.state(), "library", nlohmann::json{{"games", games}});
    auto path = cache_path(test_app.state(), "library");
    std::size_t sink = 0;
    // For scale: the JSON library's own parser on bytes already in memory.
    std::string bytes = bare_read(path);
    auto [read, plain] = measure_pair(
        50, [&] { sink += read_json_file(path).value_or(nlohmann::json()).size(); },
        [&] { sink += nlohmann::json::parse(bytes).size(); });
    std::printf("read_json_file of a %.1f MiB cached answer: p50 %8.1f us p99 %8.1f us | plain parse in memory p50"
                " %8.1f us\n",
                static_cast<double>(std::filesystem::file_size(path)) / (1024 * 1024), read.p50_us, read.p99_us,
                plain.p50_us);

    // The first snapshot on the main thread, with the answers preloaded at start-up as setup does:
    // the bootstrap call through the dispatcher and the reply's text, as the window's bridge makes it,
    // is one main-thread step; the page's frame budget is 16 ms.
    test_app.state().auth = Auth{"t", nullptr};
    std::vector<double> samples, cpu_samples;
    std::size_t reply_bytes = 0;
    int failed_steps = 0;
    double load = 0;
    for (int run = 0; run < 20; ++run) {
        load = std::max(load, bench::load_average());
        // Preloading starts again on every run, and the sleep stands in for the page loading while
        // it runs.
        preload_snapshot_answers(test_app.app);
        // The page loads meanwhile (its first paint takes longer than this even on an idle machine);
        // on a loaded machine the read may take longer still, and the page with it.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        {
            std::lock_guard lock(test_app.state().preloaded_answers_mutex);
            // Waits under the mutex for the preload to finish, so the timed step starts only after
            // the answers are ready.
            if (test_app.state().preloaded_answers) test_app.state().preloaded_answers->wait();
        }
        // Wall time and thread CPU time both start right before the dispatch.
        auto started = Clock::now();
        auto cpu_started = thread_cpu_ms();
        {
            std::string reply;
            dispatch_command(test_app.app, Invocation{"bootstrap", nlohmann::json::object(),
                                                      [&reply](CommandResult result) {
                                                          reply = command_reply_text(result);
                                                      }});
            reply_bytes = reply.size();
            // A reply that does not begin with an ok of true, including one left empty, counts as
            // a failed step.
            if (!reply.starts_with(R"({"ok":true)")) ++failed_steps;
        }
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        cpu_samples.push_back(thread_cpu_ms() - cpu_started);
    }
    // Sorted so that back() is the maximum and size()/2 the median.
    std::ranges::sort(samples);
    std::ranges::sort(cpu_samples);
    double library_mib = static_cast<double>(std::filesystem::file_size(path)) / (1024 * 1024);
    std::printf("bootstrap main-thread step with a %.1f MiB cached library, preloaded (reply %.1f MiB): p50 %.1f ms"
                " max %.1f ms\n",
                library_mib, static_cast<double>(reply_bytes) / (1024 * 1024), samples[samples.size() / 2],
                samples.back());
    if (failed_steps > 0) {
        std::printf("bootstrap: %d of 20 runs did not answer ok\n", failed_steps);
        bench::print_failed_row("main-thread step: bootstrap, 2 MiB cached library (max of 20)", "16.0 ms (one frame)",
                                "< 16 ms", "the bootstrap failed");
        return;
    }
    // The ratio is the worst step against a 16 ms frame: a maximum of 8 ms prints 0.50.
    bench::print_row("main-thread step: bootstrap, 2 MiB cached library (max of 20)", bench::figure(samples.back(), "ms"),
                     "16.0 ms (one frame)", samples.back() / 16.0, "< 16 ms",
                     samples.back() < 16.0 ? bench::GoalMet::Yes : bench::GoalMet::No, load);
    // The thread's own time, without the waits of a loaded machine's scheduler.
    bench::print_row("main-thread step: bootstrap, its CPU time (max of 20; median " +
                         bench::figure(cpu_samples[cpu_samples.size() / 2], "ms") + ")",
                     bench::figure(cpu_samples.back(), "ms"), "16.0 ms (one frame)", cpu_samples.back() / 16.0, "< 16 ms",
                     cpu_samples.back() < 16.0 ? bench::GoalMet::Yes : bench::GoalMet::No);
}

// Counts the distinct client ports among the requests from index `from` onward; each TCP
// connection has its own local port, so 1 means every call reused one connection.
std::size_t connections_used(const testing::FakeStore& store, std::size_t from)
{
    auto requests = store.requests();
    std::set<int> ports;
    for (std::size_t i = from; i < requests.size(); ++i) ports.insert(requests[i].remote_port);
    return ports.size();
}

void sequential_store_calls(testing::TestApp& test_app)
{
    testing::FakeStore store(std::chrono::seconds(5));
    store.route("GET", "/home", testing::json_answer(200, R"({"rows":[{"title":"New","games":[]}]})"));
    // Points the app's store calls at the fake store.
    test_app.state().api_env = store.base();
    constexpr int ROUNDS = 10;
    constexpr int CALLS_PER_ROUND = 100;

    // The shared client alone, with the same headers, shows its share of a store call.
    HttpRequest request;
    request.url = store.url("/home");
    request.headers.emplace_back("Accept", "application/json");
    request.total_timeout = API_TIMEOUT;

    // One easy handle reused for every call, so libcurl can keep its connection open between
    // performs.
    CURL* curl = curl_easy_init();
    std::string url = store.url("/home");
    std::string body;
    curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
    // Keeps libcurl from using signals for timeouts, which is required when other threads are
    // running.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The unary plus turns the capture-free lambda into a plain function pointer, which the
    // variadic curl_easy_setopt needs; returning anything other than size * count would abort the
    // transfer.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);

    // The average microseconds per call over one batch of 100 calls.
    auto per_call = [](auto work) {
        auto start = Clock::now();
        for (int i = 0; i < CALLS_PER_ROUND; ++i) work();
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / CALLS_PER_ROUND;
    };
    int failed_calls = 0;
    auto ours_once = [&] {
        if (!api_request(test_app.app, "GET", "/home")) ++failed_calls;
    };
    auto client_once = [&] {
        // Both the client and the bare side parse the body strictly, so the JSON parse is the same
        // work on each side.
        auto answer = test_app.state().http->send(request);
        if (!answer || !parse_json_strict(answer->body)) ++failed_calls;
    };
    auto bare_once = [&] {
        body.clear();
        if (curl_easy_perform(curl) != CURLE_OK || !parse_json_strict(body)) ++failed_calls;
    };
    ours_once();  // each opens its connection before the clock runs
    bare_once();

    // Rounds alternate, so a slow spell of the machine hits all three alike.
    std::vector<double> ours, client, bare;
    std::size_t ours_connections = 0, bare_connections = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        auto run_ours = [&] {
            // The request count before the batch, so only this batch's connections are counted.
            std::size_t from = store.requests().size();
            ours.push_back(per_call(ours_once));
            ours_connections = std::max(ours_connections, connections_used(store, from));
        };
        auto run_bare = [&] {
            std::size_t from = store.requests().size();
            bare.push_back(per_call(bare_once));
            bare_connections = std::max(bare_connections, connections_used(store, from));
        };
        // The HttpClient batch always runs in the middle while ours and bare libcurl swap ends.
        if (round % 2 == 0) run_ours(), client.push_back(per_call(client_once)), run_bare();
        else run_bare(), client.push_back(per_call(client_once)), run_ours();
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);

    // Takes a copy so that sorting leaves the collected samples in their original order.
    auto median = [](std::vector<double> values) {
        std::ranges::sort(values);
        return values[values.size() / 2];
    };
    std::printf("%d sequential store calls each (median of %d rounds): api_request %.1f us/call on %zu connection |"
                " HttpClient::send %.1f us/call | bare libcurl %.1f us/call on %zu connection | overhead %.1f us/call\n",
                ROUNDS * CALLS_PER_ROUND, ROUNDS, median(ours), ours_connections, median(client), median(bare),
                bare_connections, median(ours) - median(bare));
    // A failed call replaces the result row with a failed row, so no timing is reported.
    if (failed_calls > 0) {
        std::printf("%d store calls failed\n", failed_calls);
        bench::print_failed_row("sequential store call, loopback (median of rounds)", "bare libcurl", "-",
                                "a store call failed");
        return;
    }
    bench::print_row("sequential store call, loopback (median of paired rounds)", bench::figure(median(ours), "us"),
                     bench::figure(median(bare), "us") + " bare libcurl", bench::paired_ratio(ours, bare), "-",
                     bench::GoalMet::NoGoal);
}

}  // namespace
}  // namespace tolvane

int main()
{
    // libcurl's global set-up, done once before any easy handle is created.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    tolvane::testing::TempDir dir;
    // One app shared by all three measurements; the store address is set only in the last one.
    tolvane::testing::TestApp test_app(dir.path());
    tolvane::image_cache_hits(test_app);
    tolvane::large_cached_answer(test_app);
    tolvane::sequential_store_calls(test_app);
    return 0;
}
