// The integration-test harness on a plain shell: output, environment, working folder, exit
// codes, signals, the time limit, and the judging of runs whose end the test did not judge.
#include "tests/support/program_harness.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>

namespace lum::test {
namespace {

TEST(ProgramHarness, RunsWithEnvironmentAndFolderAndCapturesOutput) {
    ScopedTempDir dir("harness");
    RunningProgram program;
    ProgramOptions options;
    options.argv = {"/bin/sh", "-c", "echo \"$HARNESS_VALUE\"; pwd; echo err >&2; exit 7"};
    options.workDir = dir.path().string();
    options.environment = {"HARNESS_VALUE=hello"};
    ASSERT_EQ(program.Start(options), 0);
    ASSERT_TRUE(program.WaitForExit());
    EXPECT_EQ(program.ExitCode(), 7);
    EXPECT_EQ(program.TermSignal(), 0);
    const std::string output = program.Output();
    EXPECT_NE(output.find("hello\n"), std::string::npos) << output;
    EXPECT_NE(output.find(dir.path().string()), std::string::npos) << output;
    EXPECT_NE(output.find("err\n"), std::string::npos) << output;
}

TEST(ProgramHarness, WaitsForConditionsSignalsAndKillsTheGroup) {
    RunningProgram program;
    ProgramOptions options;
    // A program that leaves a child behind in its group and ignores nothing.
    options.argv = {"/bin/sh", "-c", "sleep 30 & echo started; wait"};
    ASSERT_EQ(program.Start(options), 0);
    EXPECT_TRUE(
        program.WaitFor([&] { return program.Output().find("started") != std::string::npos; }));
    EXPECT_FALSE(program.WaitForExit(std::chrono::milliseconds(100)));
    EXPECT_TRUE(program.Running());
    program.Signal(SIGTERM);
    ASSERT_TRUE(program.WaitForExit());
    EXPECT_EQ(program.TermSignal(), SIGTERM);
    EXPECT_EQ(program.ExitCode(), -1);
}

TEST(ProgramHarness, MissingProgramFailsToStart) {
    RunningProgram program;
    ProgramOptions options;
    options.argv = {"/nonexistent/program"};
    EXPECT_NE(program.Start(options), 0);
    EXPECT_FALSE(program.Running());
}

// Runs the script to its end (or, when it does not end, leaves it running once it has said
// "ready") without reading its status: the harness judges the run when the program object goes.
void RunUnjudged(const char* script, bool waitForEnd) {
    RunningProgram program;
    ProgramOptions options;
    options.argv = {"/bin/sh", "-c", script};
    ASSERT_EQ(program.Start(options), 0);
    if (waitForEnd) {
        ASSERT_TRUE(program.WaitForExit());
    } else {
        ASSERT_TRUE(program.WaitFor(
            [&] { return program.Output().find("ready") != std::string::npos; }));
    }
}

// A fault only the program saw (a sanitizer report, which also changes its status) fails the
// test even when the test forgot to look.
TEST(ProgramHarness, RunsWhoseEndNoOneJudgedMustEndCleanly) {
    EXPECT_NONFATAL_FAILURE(RunUnjudged("exit 1", true), "the program ended with status 1");
    EXPECT_NONFATAL_FAILURE(RunUnjudged("kill -USR1 $$", true), "the program ended with signal 10");
    EXPECT_NONFATAL_FAILURE(
        RunUnjudged("echo '==1==ERROR: AddressSanitizer: heap-use-after-free'", true),
        "the program reported: ==1==ERROR: AddressSanitizer: heap-use-after-free");
    EXPECT_NONFATAL_FAILURE(RunUnjudged("echo 'a.cpp:3:5: runtime error: signed overflow'", true),
                            "runtime error: signed overflow");
    // Left running: stopped as a user would, and judged by how it ends then.
    EXPECT_NONFATAL_FAILURE(RunUnjudged("echo ready; exec sleep 30", false),
                            "the program ended with signal 15");
    RunUnjudged("trap 'exit 0' TERM; echo ready; while :; do sleep 0.01; done", false);
    RunUnjudged("exit 0", true);
}

// A test that read the status, or killed the program, judged the run itself.
TEST(ProgramHarness, RunsTheTestJudgedOrKilledAreLeftToIt) {
    RunningProgram program;
    ProgramOptions options;
    options.argv = {"/bin/sh", "-c", "exit 3"};
    ASSERT_EQ(program.Start(options), 0);
    ASSERT_TRUE(program.WaitForExit());
    EXPECT_EQ(program.ExitCode(), 3);
    options.argv = {"/bin/sh", "-c", "exec sleep 30"};
    ASSERT_EQ(program.Start(options), 0);
    program.Kill();
    ASSERT_EQ(program.Start(options), 0);
    program.Signal(SIGKILL);
    EXPECT_TRUE(program.WaitForExit());
}

}  // namespace
}  // namespace lum::test
