#include "service/hub/core/helper_log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tessarn::hub {
namespace {

// "writer <w> line <i> " and 200 times the writer's letter, or nullopt when torn.
struct WriterLine {
  int writer;
  int index;
};
std::optional<WriterLine> parse_writer_line(const std::string& line, int writers) {
  std::istringstream in(line);
  std::string word, line_word, fill, rest;
  WriterLine parsed{-1, -1};
  in >> word >> parsed.writer >> line_word >> parsed.index >> fill;
  if (!in || word != "writer" || line_word != "line" || parsed.writer < 0 || parsed.writer >= writers) return std::nullopt;
  if (in >> rest) return std::nullopt;
  if (fill != std::string(200, static_cast<char>('a' + parsed.writer))) return std::nullopt;
  return parsed;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

TEST(HelperLog, EmptyRingGivesEmptyText) {
  const HelperLog log;
  EXPECT_EQ(log.snapshot_text(), "");
}

TEST(HelperLog, JoinsWithSingleLineFeedsAndKeepsEmptyLines) {
  HelperLog log;
  log.push_line("only");
  EXPECT_EQ(log.snapshot_text(), "only");
  log.push_line("");
  log.push_line("last\r");
  EXPECT_EQ(log.snapshot_text(), "only\n\nlast\r");
}

TEST(HelperLog, KeepsTheNewestHundredOldestFirst) {
  HelperLog log;
  std::string expected;
  for (int i = 1; i <= 101; ++i) {
    const std::string line = "line " + std::to_string(i);
    log.push_line(line);
    if (i == 1) continue;
    if (i > 2) expected += '\n';
    expected += line;
  }
  EXPECT_EQ(log.snapshot_text(), expected);

  // Going round the ring more than once keeps the order.
  for (int i = 102; i <= 350; ++i) log.push_line(std::to_string(i));
  const auto lines = split_lines(log.snapshot_text());
  ASSERT_EQ(lines.size(), HELPER_LOG_CAPACITY);
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], std::to_string(251 + i));
}

TEST(HelperLog, ConcurrentWritersInterleaveWholeLines) {
  HelperLog log;
  constexpr int WRITERS = 4;
  constexpr int LINES = 2000;
  std::vector<std::thread> threads;
  for (int w = 0; w < WRITERS; ++w) {
    threads.emplace_back([&log, w] {
      for (int i = 0; i < LINES; ++i) {
        // Long enough that a torn write would show inside the line.
        log.push_line("writer " + std::to_string(w) + " line " + std::to_string(i) + " " + std::string(200, 'a' + w));
      }
    });
  }
  // A reader alongside: every snapshot holds only whole lines.
  for (int r = 0; r < 50; ++r) {
    for (const auto& line : split_lines(log.snapshot_text())) {
      if (line.empty()) continue;  // the ring was still empty
      ASSERT_TRUE(parse_writer_line(line, WRITERS)) << line;
    }
  }
  for (auto& thread : threads) thread.join();

  const auto lines = split_lines(log.snapshot_text());
  ASSERT_EQ(lines.size(), HELPER_LOG_CAPACITY);
  int last_seen[WRITERS] = {-1, -1, -1, -1};
  for (const auto& line : lines) {
    const auto parsed = parse_writer_line(line, WRITERS);
    ASSERT_TRUE(parsed) << line;
    const auto [writer, index] = *parsed;
    // Each writer's lines stay in the order it pushed them.
    EXPECT_GT(index, last_seen[writer]) << line;
    last_seen[writer] = index;
  }
  // The newest line of whichever writer finished last is in the ring.
  bool some_final = false;
  for (int w = 0; w < WRITERS; ++w) some_final = some_final || last_seen[w] == LINES - 1;
  EXPECT_TRUE(some_final);
}

// Detached output readers may push lines while the process runs its exit
// handlers; the one ring must still be there for them. The exit handler is
// registered before the ring is first used, so it runs after whatever the ring
// registered for its own end.
TEST(HelperLog, SharedRingOutlivesTheExitHandlers) {
#if GTEST_HAS_DEATH_TEST
  // A fresh process, whose ring has not been used before this test's body.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] {
          const std::string late = "pushed while the process exits " + std::string(100, 'z');
          push_line(late);
          std::_Exit(snapshot_text().ends_with("\n" + late) ? 0 : 3);
        });
        // A full ring of lines long enough to live on the heap.
        for (std::size_t i = 0; i < HELPER_LOG_CAPACITY; ++i) push_line(std::to_string(i) + std::string(100, 'y'));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
#else
  GTEST_SKIP() << "no death tests in this build of GoogleTest";
#endif
}

}  // namespace
}  // namespace tessarn::hub
