// The Core's standard error as HelperLog receives it: the framing into lines,
// the 64 KiB limit on a line, and the UTF-8 check that ends the capture.
#include "service/hub/core/output_lines.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "fake_process_api.hpp"
#include "log_watcher.hpp"
#include "service/hub/core/core.hpp"

namespace tessarn::hub {
namespace {

using ::testing::ElementsAre;
using fakes::FakeProcessApi;
using fakes::LogWatcher;

// The lines HelperLog receives from a Core that writes `chunks`.
std::vector<std::string> captured(FakeProcessApi& api, std::vector<std::variant<std::string, Error>> chunks) {
  api.pipe_chunks.assign(chunks.begin(), chunks.end());
  LogWatcher log;
  read_core_output(PipeHandle{}, api);
  return log.lines();
}

TEST(ReadCoreOutput, SplitsWholeLinesAndStripsTheirTerminators) {
  const std::string long_line(20000, 'L');
  const struct {
    const char* name;
    std::vector<std::variant<std::string, Error>> chunks;
    std::vector<std::string> lines;
  } cases[] = {
      {"CR LF, LF and an unterminated last line", {"a\r\nb\nc"}, {"a", "b", "c"}},
      {"terminator split across reads", {"a\r", "\nb", "\n"}, {"a", "b"}},
      {"empty lines", {"\n\nx\n"}, {"", "", "x"}},
      {"CR elsewhere is kept", {"x\ry\n", "\r\r\n"}, {"x\ry", "\r"}},
      {"unterminated last line keeps its CR", {"end\r"}, {"end\r"}},
      {"line longer than the buffer", {long_line + "\n"}, {long_line}},
      {"line built from many short reads", {"ab", "cd", "ef\ngh", "\n"}, {"abcdef", "gh"}},
      {"nothing written", {}, {}},
      {"multi-byte UTF-8 split across reads", {"caf\xc3", "\xa9\n"}, {"caf\xc3\xa9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProcessApi api;
    EXPECT_EQ(captured(api, c.chunks), c.lines);
    EXPECT_EQ(api.reads_after_end, 1);
    for (const std::size_t size : api.pipe_read_sizes) EXPECT_EQ(size, 8192u);
  }
}

// A line keeps at most its first 64 KiB, cut before a character that would not
// fit whole; the rest of it is read and dropped, so that a Core that never ends
// its line cannot make the helper's memory grow.
TEST(ReadCoreOutput, OverlongLineKeepsItsFirst64KiB) {
  ASSERT_EQ(CORE_OUTPUT_LINE_LIMIT, 65536u);
  const std::size_t limit = CORE_OUTPUT_LINE_LIMIT;
  const std::string kept(limit, 'a');
  std::vector<std::variant<std::string, Error>> endless(512, std::string(8192, 'a'));
  endless.emplace_back("\nnext\n");
  const struct {
    const char* name;
    std::vector<std::variant<std::string, Error>> chunks;
    std::vector<std::string> lines;
  } cases[] = {
      {"far over the limit", {std::string(limit + 5000, 'a') + "\nnext\n"}, {kept, "next"}},
      {"exactly the limit, then CR LF", {kept + "\r\n"}, {kept}},
      {"one byte over", {kept + "a\n"}, {kept}},
      {"one byte over, then CR LF", {kept + "a\r\n"}, {kept}},
      {"character across the limit", {std::string(limit - 1, 'a') + "\xc3\xa9\n"}, {std::string(limit - 1, 'a')}},
      {"character split across reads past the limit",
       {kept + "aaa\xe2", "\x82\xac\n", "next\n"},
       {kept, "next"}},
      {"unterminated last line", {kept + std::string(100, 'a')}, {kept}},
      {"4 MiB without a line feed", endless, {kept, "next"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProcessApi api;
    EXPECT_EQ(captured(api, c.chunks), c.lines);
    EXPECT_EQ(api.reads_after_end, 1);
  }
}

// Where the reads happen to split the output, around the limit above all,
// changes nothing in the lines.
TEST(ReadCoreOutput, LinesDoNotDependOnWhereReadsSplitTheOutput) {
  const std::size_t limit = CORE_OUTPUT_LINE_LIMIT;
  const std::string euro = "\xe2\x82\xac";
  const std::string smile = "\xf0\x9f\x98\x80";
  const struct {
    const char* name;
    std::string output;
    std::vector<std::string> lines;
  } cases[] = {
      {"characters across the limit", std::string(limit - 2, 'a') + euro + euro + "\r\nnext\n",
       {std::string(limit - 2, 'a'), "next"}},
      {"carriage returns at the limit", std::string(limit - 1, 'a') + "\r\r\nx\n",
       {std::string(limit - 1, 'a') + "\r", "x"}},
      {"four-byte characters past the limit", std::string(limit - 1, 'a') + smile + smile + "\nend",
       {std::string(limit - 1, 'a'), "end"}},
      {"unfinished character ends an overlong line", std::string(limit - 1, 'a') + smile + "\xf0\x9f\x98\nlater\n",
       {}},
      {"overlong encoding past the limit", "ok\n" + std::string(limit, 'b') + "\xc0\xaf\nlater\n", {"ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProcessApi whole;
    EXPECT_EQ(captured(whole, {c.output}), c.lines);
    // Two splits, a few bytes apart, swept across the limit.
    for (std::size_t first = limit - 8; first <= limit + 12 && first < c.output.size(); ++first) {
      for (const std::size_t gap : {1, 2, 3}) {
        const std::size_t second = std::min(first + gap, c.output.size());
        const std::size_t cuts[] = {0, first, second, c.output.size()};
        std::vector<std::variant<std::string, Error>> reads;
        for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
          // An empty read would mean the end of the data.
          if (cuts[i + 1] > cuts[i]) reads.emplace_back(c.output.substr(cuts[i], cuts[i + 1] - cuts[i]));
        }
        FakeProcessApi api;
        ASSERT_EQ(captured(api, reads), c.lines) << "split at " << first << " and " << second;
      }
    }
  }
}

TEST(ReadCoreOutput, InvalidUtf8EndsTheCapture) {
  const std::string overlong(CORE_OUTPUT_LINE_LIMIT + 10, 'a');
  const struct {
    const char* name;
    std::vector<std::variant<std::string, Error>> chunks;
    std::vector<std::string> lines;
  } cases[] = {
      {"invalid line then more reads", {"ok\n", "bad \xff line\n", "later\n", "more\n"}, {"ok"}},
      {"invalid line amid one read", {"ok\nbad \xc0\xaf\nlater\n"}, {"ok"}},
      {"invalid unterminated last line", {"ok\n\xed\xa0\x80"}, {"ok"}},
      // Past the limit, nothing is kept but everything is still checked.
      {"invalid byte past the limit", {"ok\n", overlong + "\xff\n", "later\n"}, {"ok"}},
      {"line ends inside a character past the limit", {"ok\n", overlong + "\xe2\x82", "\nlater\n"}, {"ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProcessApi api;
    EXPECT_EQ(captured(api, c.chunks), c.lines);
    // Everything is still read, so that the Core never writes into a closed pipe.
    EXPECT_TRUE(api.pipe_chunks.empty());
    EXPECT_EQ(api.reads_after_end, 1);
  }
}

TEST(ReadCoreOutput, ReadFailureDropsTheUnfinishedLine) {
  FakeProcessApi api;
  EXPECT_THAT(captured(api, {"done\npart", Error::from_os(5), "never\n"}), ElementsAre("done"));
  EXPECT_EQ(api.pipe_chunks.size(), 1u);
}

}  // namespace
}  // namespace tessarn::hub
