// The integration-test harness on a plain shell: output, environment, working folder, exit
// codes, signals and the time limit.
#include "tests/support/program_harness.h"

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

}  // namespace
}  // namespace lum::test
