// The soak: the real helper, with the scripted stand-in Core beside it, under
// mixed traffic for a bounded time (10 minutes unless told otherwise), while
// its Cores crash, exit, flood their standard error and leave children behind,
// rude clients break off, and the helper itself is stopped and started again.
//
//   tessarn_soak --core-sha256 <hex> (--helper <TessarnHelper> | --service <name> --helper-path <path>)
//                [--seconds <n>] [--replies <dir>] [--logs <dir>] [--seed <n>]
//
// TESSARN_SOAK_SECONDS, when set, replaces --seconds. It fails when a reply is
// wrong, a request goes unanswered while the helper was meant to answer, two
// Cores run at once, a Core outlives the helper, the helper does not stop
// cleanly, or, at a quiet point, its memory, descriptors (handles) or threads
// stand above the first quiet point of the same life by more than the
// tolerance: the first is taken after a warm-up under the full mix.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#endif

#include "helper_host.hpp"
#include "replies.hpp"
#include "traffic.hpp"

namespace tessarn::soak {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// How much a quiet point may show above the first one of its life. The
// allocator keeps freed memory for reuse (a logs reply of long lines takes
// megabytes for a moment), so memory gets room; descriptors and threads must
// come back exactly. Under wine the handle count moves by one or two with
// wine's own work.
struct Tolerance {
  std::uint64_t memory_bytes;
  double memory_share;
  std::uint64_t handles;
  std::uint64_t threads;
  std::uint64_t memory_allowed(std::uint64_t baseline) const {
    return std::max<std::uint64_t>(memory_bytes,
                                   static_cast<std::uint64_t>(memory_share * static_cast<double>(baseline)));
  }
};

struct Tuning {
  TrafficOptions traffic;
  std::chrono::milliseconds census_every;
  std::chrono::seconds settle;      // at most, for the helper to come to rest at a quiet point
  std::chrono::seconds probe_wait;  // at most, for a Core's first line to reach the logs
  std::chrono::seconds stop_timeout;
  Tolerance tolerance;
};

Tuning platform_tuning() {
  Tuning tuning;
#ifdef _WIN32
  // Under wine every socket operation and process creation goes through the
  // wine server, shared by the helper and the soak.
  tuning.traffic.http1_connections = 12;
  tuning.traffic.http2_connections = 4;
  tuning.traffic.rude_clients = 2;
  tuning.traffic.think = 10ms;
  tuning.traffic.start_interval = 300ms;
  tuning.traffic.reply_timeout = 60s;
  tuning.census_every = 100ms;
  tuning.settle = 30s;
  tuning.probe_wait = 30s;
  tuning.stop_timeout = 120s;
  tuning.tolerance = {8u << 20, 0.25, 8, 0};
#else
  tuning.census_every = 25ms;
  tuning.settle = 10s;
  tuning.probe_wait = 10s;
  tuning.stop_timeout = 60s;
  tuning.tolerance = {8u << 20, 0.25, 0, 0};
#endif
  return tuning;
}

constexpr std::chrono::seconds LIFE_LENGTH{120};

struct Options {
  std::filesystem::path helper;
  std::string service;
  std::string helper_path;
  std::string core_sha256;
  std::chrono::seconds length{600};
  std::filesystem::path replies;
  std::filesystem::path logs;
  std::uint64_t seed = 0;
};

[[noreturn]] void usage(const char* problem) {
  std::fprintf(stderr,
               "tessarn_soak: %s\nusage: tessarn_soak --core-sha256 <hex> (--helper <TessarnHelper> | --service <name> "
               "--helper-path <path>) [--seconds <n>] [--replies <dir>] [--logs <dir>] [--seed <n>]\n",
               problem);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) usage(("no value for " + flag).c_str());
    const std::string value = argv[++i];
    if (flag == "--helper") {
      options.helper = value;
    } else if (flag == "--service") {
      options.service = value;
    } else if (flag == "--helper-path") {
      options.helper_path = value;
    } else if (flag == "--core-sha256") {
      options.core_sha256 = value;
    } else if (flag == "--seconds") {
      options.length = std::chrono::seconds(std::strtoul(value.c_str(), nullptr, 10));
    } else if (flag == "--replies") {
      options.replies = value;
    } else if (flag == "--logs") {
      options.logs = value;
    } else if (flag == "--seed") {
      options.seed = std::strtoull(value.c_str(), nullptr, 10);
    } else {
      usage(("unknown option " + flag).c_str());
    }
  }
  if (const char* seconds = std::getenv("TESSARN_SOAK_SECONDS"); seconds != nullptr && *seconds != '\0') {
    options.length = std::chrono::seconds(std::strtoul(seconds, nullptr, 10));
  }
  if (options.core_sha256.size() != 64) usage("--core-sha256 wants the staged Core's digest");
  if (options.helper.empty() == options.service.empty()) usage("name either --helper or --service");
  if (options.length < 30s) usage("a soak lasts 30 s at least: two lives with two quiet points each");
  if (options.helper_path.empty()) {
    if (options.helper.empty()) usage("--service wants --helper-path");
    options.helper_path = std::filesystem::canonical(options.helper).string();
  }
  if (options.logs.empty()) options.logs = std::filesystem::temp_directory_path();
  if (options.seed == 0) options.seed = std::random_device()() | 1;
  return options;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }
double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// The Core processes, counted all along on a thread of their own: never two
// Cores at once, with the helper starting, serving or stopping.
class CoreWatch {
 public:
  CoreWatch(const HelperHost& host, std::chrono::milliseconds every)
      : host_(host), every_(every), thread_([this] { run(); }) {}
  ~CoreWatch() {
    done_ = true;
    thread_.join();
  }
  void follow(std::uint32_t helper_pid) { pid_ = helper_pid; }
  std::size_t most() const { return most_.load(); }
  std::uint64_t looks() const { return looks_.load(); }
  std::uint64_t crowded() const { return crowded_.load(); }
  std::vector<std::string> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  void run() {
    while (!done_.load()) {
      const CoreCensus census = host_.census(pid_.load());
      ++looks_;
      const std::size_t cores = census.cores.size();
      if (cores > most_.load()) most_ = cores;
      if (cores > 1) {
        ++crowded_;
        std::string pids;
        for (const auto pid : census.cores) {
          pids += ' ';
          pids += std::to_string(pid);
        }
        std::lock_guard lock(mutex_);
        if (reports_.size() < 10) reports_.push_back(std::to_string(cores) + " Cores at once:" + pids);
      }
      std::this_thread::sleep_for(every_);
    }
  }

  const HelperHost& host_;
  const std::chrono::milliseconds every_;
  std::atomic<std::uint32_t> pid_{0};
  std::atomic<bool> done_{false};
  std::atomic<std::size_t> most_{0};
  std::atomic<std::uint64_t> looks_{0};
  std::atomic<std::uint64_t> crowded_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> reports_;
  std::thread thread_;
};

struct Life {
  std::uint32_t pid = 0;
  double began = 0;
  double length = 0;
  double stop_ms = 0;
  unsigned port_waits = 0;
  std::vector<ResourceSample> quiet;  // the first is the baseline
};

class Soak {
 public:
  Soak(Options options, Tuning tuning)
      : options_(std::move(options)),
        tuning_(std::move(tuning)),
        ids_(options_.seed),
        host_(make_helper_host({options_.helper, options_.service, options_.logs})),
        traffic_(traffic_options(), tokens_),
        watch_(*host_, tuning_.census_every) {}

  int run() {
    print_setup();
    // Lives of two minutes, at least two of them; a quiet point every quarter
    // of a life, or every 15 s, and never one in the last half interval.
    const long lives = std::max<long>(2, static_cast<long>(options_.length / LIFE_LENGTH));
    const auto life_length = options_.length / lives;
    const auto quiet_every = std::clamp<std::chrono::seconds>(life_length / 4, 5s, 15s);
    bool traffic_running = false;
    for (long number = 0; number < lives && !aborted_; ++number) {
      Life life;
      life.began = seconds_since(began_);
      if (!start_life(life)) break;
      if (!traffic_running) {
        traffic_.begin();
        traffic_running = true;
      }
      traffic_.helper_up();
      // On a fixed schedule: a slow quiet point shortens the traffic after
      // it, never the number of quiet points.
      const auto up = Clock::now();
      for (auto at = quiet_every; at + quiet_every / 2 <= life_length && !aborted_; at += quiet_every) {
        if (!serve_until(up + at)) break;
        quiet_point(life);
      }
      if (!aborted_) serve_until(up + life_length);
      stop_life(life);
      lives_.push_back(std::move(life));
    }
    traffic_.end();
    if (!options_.replies.empty()) traffic_.save_samples(options_.replies);
    return report();
  }

 private:
  TrafficOptions traffic_options() const {
    TrafficOptions traffic = tuning_.traffic;
    traffic.core_sha256 = options_.core_sha256;
    traffic.expect.helper_path = options_.helper_path;
    traffic.seed = options_.seed;
    return traffic;
  }

  void problem(std::string text) {
    std::printf("  problem at %.1f s: %s\n", seconds_since(began_), text.c_str());
    std::fflush(stdout);
    problems_.push_back(std::move(text));
  }

  void print_setup() const {
    const TrafficOptions& t = tuning_.traffic;
    std::printf("soak: %lld s against %s%s; seed %" PRIu64 "\n", static_cast<long long>(options_.length.count()),
                options_.service.empty() ? "" : "the service ",
                options_.service.empty() ? options_.helper_path.c_str() : options_.service.c_str(), options_.seed);
    std::printf(
        "clients: %u HTTP/1.1, %u HTTP/2 with %u streams each, %u breaking off; a start at most every %lld ms\n",
        t.http1_connections, t.http2_connections, t.http2_streams, t.rude_clients,
        static_cast<long long>(t.start_interval.count()));
    std::fflush(stdout);
  }

  // Starts a life; the port may still be held a while by a connection of the
  // previous one, or by a client that took it as its own while no helper
  // listened.
  bool start_life(Life& life) {
    const auto deadline = Clock::now() + 70s;
    for (;;) {
      bool port_taken = false;
      auto started = host_->start(port_taken);
      if (started) break;
      if (!port_taken || Clock::now() >= deadline) {
        problem("life " + std::to_string(lives_.size() + 1) + ": " + started.error().display_text());
        aborted_ = true;
        return false;
      }
      ++life.port_waits;
      std::this_thread::sleep_for(1s);
    }
    life.pid = host_->pid();
    watch_.follow(life.pid);
    std::printf(
        "life %zu: helper %u up at %.1f s%s\n", lives_.size() + 1, life.pid, seconds_since(began_),
        life.port_waits > 0 ? (" after " + std::to_string(life.port_waits) + " waits for its port").c_str() : "");
    std::fflush(stdout);
    // It must answer at once, and rightly.
    const auto reply = exchange_once(Protocol::Http1, ping_request(Ask::PingGood, options_.core_sha256),
                                     tuning_.traffic.reply_timeout);
    if (!reply) {
      problem("first ping: no reply: " + reply.error().detail);
      aborted_ = true;
      return false;
    }
    if (const Verdict verdict =
            check_reply(ping_request(Ask::PingGood, options_.core_sha256), *reply, traffic_options().expect, tokens_);
        !verdict.problem.empty()) {
      problem("first ping: " + verdict.problem);
      aborted_ = true;
      return false;
    }
    return true;
  }

  // Lets the traffic run until `until`; false when the helper ended on its own.
  bool serve_until(Clock::time_point until) {
    while (Clock::now() < until) {
      if (!host_->running()) {
        problem("the helper ended on its own");
        aborted_ = true;
        return false;
      }
      std::this_thread::sleep_for(std::min<Clock::duration>(100ms, until - Clock::now()));
    }
    return true;
  }

  void stop_life(Life& life) {
    traffic_.helper_going_down();
    const auto pid = life.pid;
    const auto stopping = Clock::now();
    if (auto stopped = host_->stop(tuning_.stop_timeout); !stopped) {
      problem("stop of helper " + std::to_string(pid) + ": " + stopped.error().display_text());
      aborted_ = true;
    }
    life.stop_ms = std::chrono::duration<double, std::milli>(Clock::now() - stopping).count();
    life.length = seconds_since(began_) - life.began;
    // The helper ends its Core before it says it has stopped; what a Core
    // started goes with it, once the system has delivered the kill.
    const CoreCensus left = host_->census(pid);
    watch_.follow(0);
    if (!left.cores.empty()) problem("a Core outlived helper " + std::to_string(pid));
    const auto deadline = Clock::now() + 5s;
    CoreCensus census = left;
    while (census.total() > 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      census = host_->census(pid);
    }
    if (census.total() > 0) {
      problem(std::to_string(census.total()) + " processes of the Core file outlived helper " + std::to_string(pid));
    }
    std::printf("life %zu: helper %u stopped in %.0f ms at %.1f s; %zu Core processes left at the stop\n",
                lives_.size() + 1, pid, life.stop_ms, seconds_since(began_), census.total());
    std::fflush(stdout);
  }

  // With the clients at rest: the helper still does what it must, then comes
  // to rest itself, and its figures are taken.
  void quiet_point(Life& life) {
    const auto pausing = Clock::now();
    if (!traffic_.pause()) {
      problem("the clients did not come to rest");
      traffic_.resume();
      return;
    }
    const auto probing = Clock::now();
    probe(life.quiet.size() % 2 == 0 ? Protocol::Http1 : Protocol::Http2);
    const auto settling = Clock::now();
    const auto sample = settle(life.quiet.empty() ? nullptr : &life.quiet.front());
    traffic_.resume();
    const auto took = [](Clock::time_point from, Clock::time_point to) {
      return std::chrono::duration<double>(to - from).count();
    };
    const double rest = took(pausing, probing), probed = took(probing, settling),
                 settled = took(settling, Clock::now());
    if (!sample) {
      problem("no figures of helper " + std::to_string(life.pid));
      return;
    }
    life.quiet.push_back(*sample);
    const ResourceSample& base = life.quiet.front();
    std::printf("  quiet point at %5.1f s: memory %6.1f MiB, %s %3" PRIu64 ", threads %3" PRIu64
                " (clients at rest in %.1f s, probe %.1f s, helper at rest in %.1f s)%s\n",
                seconds_since(began_), mib(sample->memory_bytes), host_->handle_word(), sample->handles,
                sample->threads, rest, probed, settled, life.quiet.size() == 1 ? "; the life's baseline" : "");
    std::fflush(stdout);
    if (life.quiet.size() > 1) {
      const Tolerance& t = tuning_.tolerance;
      if (sample->handles > base.handles + t.handles) {
        problem(std::string(host_->handle_word()) + " grew from " + std::to_string(base.handles) + " to " +
                std::to_string(sample->handles));
      }
      if (sample->threads > base.threads + t.threads) {
        problem("threads grew from " + std::to_string(base.threads) + " to " + std::to_string(sample->threads));
      }
      if (!SANITIZED && sample->memory_bytes > base.memory_bytes + t.memory_allowed(base.memory_bytes)) {
        char text[160];
        std::snprintf(text, sizeof text, "memory grew from %.1f to %.1f MiB", mib(base.memory_bytes),
                      mib(sample->memory_bytes));
        problem(text);
      }
    }
  }

  // One round of every operation, each reply checked and its effect seen:
  // the ping, a start of an idle Core whose line reaches the logs and which
  // is the one Core running, its stop, which leaves none, and a stop again.
  void probe(Protocol protocol) {
    const Expectations expect = traffic_options().expect;
    const auto exchange = [&](const Request& request, std::string_view step) -> std::optional<Reply> {
      auto reply = exchange_once(protocol, request, tuning_.traffic.reply_timeout);
      if (!reply) {
        problem("probe " + std::string(step) + ": no reply: " + reply.error().detail);
        return std::nullopt;
      }
      if (const Verdict verdict = check_reply(request, *reply, expect, tokens_); !verdict.problem.empty()) {
        problem("probe " + std::string(step) + ": " + verdict.problem);
        return std::nullopt;
      }
      return std::move(*reply);
    };
    if (!exchange(ping_request(Ask::PingGood, options_.core_sha256), "ping")) return;
    const std::string session = ids_.session();
    const std::string token = ids_.token(Script::Idle);
    tokens_.add(token);
    const auto started = exchange(start_request(session, token), "start");
    if (!started) return;
    const std::string& body = started->body;
    const auto pid = static_cast<std::uint32_t>(std::strtoul(body.c_str() + body.find("\"pid\":") + 6, nullptr, 10));
    const std::string line = token + " idle";
    const auto deadline = Clock::now() + tuning_.probe_wait;
    for (;;) {
      const auto logs = exchange(logs_request(), "logs");
      if (!logs) return;
      const std::string& text = logs->body;
      const std::size_t at = text.find(line);
      if (at != std::string::npos && (at == 0 || text[at - 1] == '\n')) break;
      if (Clock::now() >= deadline) {
        problem("probe: the Core's line did not reach the logs");
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    const CoreCensus running = host_->census(host_->pid());
    if (running.cores != std::vector<std::uint32_t>{pid}) {
      problem("probe: the Cores running are not just the one started (" + std::to_string(pid) + "), but " +
              std::to_string(running.cores.size()));
    }
    if (!exchange(stop_request(Ask::StopOwn, session), "stop")) return;
    if (const auto again = exchange(stop_request(Ask::StopOwn, session), "stop again");
        again && again->body.find("notRunning") == std::string::npos) {
      problem("probe: a second stop found a Core: " + again->body);
    }
    if (const CoreCensus after = host_->census(host_->pid()); !after.cores.empty()) {
      problem("probe: a Core runs after its stop");
    }
  }

  // Samples until descriptors (handles) and threads hold still, or are back at
  // the baseline: a connection's end or a Core reader's exit reaches the
  // helper a moment after the client's or the Core's.
  std::optional<ResourceSample> settle(const ResourceSample* baseline) {
    const auto deadline = Clock::now() + tuning_.settle;
    auto last = host_->sample();
    int still = 0;
    while (last && Clock::now() < deadline) {
      if (baseline != nullptr && last->handles <= baseline->handles && last->threads <= baseline->threads) break;
      std::this_thread::sleep_for(200ms);
      const auto next = host_->sample();
      if (!next) return next;
      still = next->handles == last->handles && next->threads == last->threads ? still + 1 : 0;
      last = next;
      if (still >= 5) break;
    }
    return last;
  }

  int report() {
    const Traffic::Figures f = traffic_.figures();
    const double length = seconds_since(began_);
    std::printf("\nsoak figures after %.0f s, %zu helper lives:\n", length, lives_.size());
    std::printf("  requests: %" PRIu64 " (HTTP/1.1 %" PRIu64 ", HTTP/2 %" PRIu64 "), %.0f a second\n",
                f.requests[0] + f.requests[1], f.requests[0], f.requests[1],
                static_cast<double>(f.requests[0] + f.requests[1]) / length);
    std::printf("  errors: %" PRIu64 " (wrong replies %" PRIu64 ", unanswered while the helper was up %" PRIu64 ")\n",
                f.wrong + f.failed, f.wrong, f.failed);
    std::printf("  right replies %" PRIu64 "; unanswered because the helper was stopping %" PRIu64
                "; broken off on purpose %" PRIu64 "\n",
                f.replies, f.interrupted, f.rude);
    std::printf("  replies by kind:");
    int column = 0;
    for (const auto& [outcome, count] : f.outcomes) {
      std::printf("%s%s %" PRIu64, column++ % 6 == 0 ? "\n    " : ", ", outcome.c_str(), count);
    }
    std::printf("\n  Cores: %" PRIu64 " starts asked for; most at once %zu in %" PRIu64 " looks", f.starts,
                watch_.most(), watch_.looks());
    std::printf("; none left after any stop%s\n", problems_with("outlived") ? " (NOT SO)" : "");
    for (std::size_t i = 0; i < lives_.size(); ++i) {
      const Life& life = lives_[i];
      std::printf("  life %zu: helper %u, %.1f s, stopped in %.0f ms", i + 1, life.pid, life.length, life.stop_ms);
      if (life.quiet.empty()) {
        std::printf(", no quiet point\n");
        continue;
      }
      const ResourceSample& a = life.quiet.front();
      const ResourceSample& b = life.quiet.back();
      std::uint64_t top_memory = 0, top_handles = 0, top_threads = 0;
      for (const auto& s : life.quiet) {
        top_memory = std::max(top_memory, s.memory_bytes);
        top_handles = std::max(top_handles, s.handles);
        top_threads = std::max(top_threads, s.threads);
      }
      std::printf(", %zu quiet points: memory %.1f -> %.1f MiB (top %.1f), %s %" PRIu64 " -> %" PRIu64 " (top %" PRIu64
                  "), threads %" PRIu64 " -> %" PRIu64 " (top %" PRIu64 ")\n",
                  life.quiet.size(), mib(a.memory_bytes), mib(b.memory_bytes), mib(top_memory), host_->handle_word(),
                  a.handles, b.handles, top_handles, a.threads, b.threads, top_threads);
    }
    const Life* first = nullptr;
    const Life* last = nullptr;
    for (const Life& life : lives_) {
      if (life.quiet.empty()) continue;
      if (first == nullptr) first = &life;
      last = &life;
    }
    if (first != nullptr) {
      const ResourceSample& a = first->quiet.front();
      const ResourceSample& b = last->quiet.back();
      std::printf("  at start (first quiet point): memory %.1f MiB, %s %" PRIu64 ", threads %" PRIu64 "\n",
                  mib(a.memory_bytes), host_->handle_word(), a.handles, a.threads);
      std::printf("  at end (last quiet point):    memory %.1f MiB, %s %" PRIu64 ", threads %" PRIu64 "\n",
                  mib(b.memory_bytes), host_->handle_word(), b.handles, b.threads);
    }
    const Tolerance& t = tuning_.tolerance;
    std::printf("  allowed above a life's first quiet point: memory %.0f MiB or %.0f%%%s, %s %" PRIu64
                ", threads %" PRIu64 "\n",
                mib(t.memory_bytes), t.memory_share * 100, SANITIZED ? " (not checked under sanitizers)" : "",
                host_->handle_word(), t.handles, t.threads);

    std::vector<std::string> all = problems_;
    for (auto& text : watch_.reports()) all.push_back(std::move(text));
    for (auto& text : traffic_.problems()) all.push_back(std::move(text));
    const bool passed = all.empty() && traffic_.errors() == 0 && watch_.crowded() == 0 && !lives_.empty() &&
                        std::ranges::all_of(lives_, [](const Life& life) { return life.quiet.size() >= 2; });
    if (!std::ranges::all_of(lives_, [](const Life& life) { return life.quiet.size() >= 2; })) {
      all.push_back("a life had fewer than two quiet points: the soak was too short to tell");
    }
    for (const auto& text : all) std::printf("  FAIL: %s\n", text.c_str());
    std::printf("soak: %s\n", passed ? "passed" : "FAILED");
    std::fflush(stdout);
    return passed ? 0 : 1;
  }

  bool problems_with(std::string_view word) const {
    return std::ranges::any_of(problems_,
                               [&](const std::string& text) { return text.find(word) != std::string::npos; });
  }

  const Options options_;
  const Tuning tuning_;
  const Clock::time_point began_ = Clock::now();
  Ids ids_;
  TokenBook tokens_;
  std::unique_ptr<HelperHost> host_;
  Traffic traffic_;
  CoreWatch watch_;
  std::vector<Life> lives_;
  std::vector<std::string> problems_;
  bool aborted_ = false;
};

// Ends a soak that hangs, with its helper: nothing in it may wait unbounded,
// and a hang is a failure to report rather than ctest's time-out.
void start_watchdog(std::chrono::seconds length) {
  std::thread([length] {
    std::this_thread::sleep_for(length + 300s);
    std::fprintf(stderr, "soak: still running 300 s past its length: hung\n");
    std::fflush(stdout);
    std::_Exit(1);
  }).detach();
}

}  // namespace
}  // namespace tessarn::soak

int main(int argc, char** argv) {
  using namespace tessarn::soak;
#ifndef _WIN32
  // A client writing to a connection the helper has reset gets an error, not a signal.
  signal(SIGPIPE, SIG_IGN);
#endif
  std::setvbuf(stdout, nullptr, _IOLBF, 1 << 16);
  Options options = parse(argc, argv);
  start_watchdog(options.length);
  Soak soak(std::move(options), platform_tuning());
  return soak.run();
}
