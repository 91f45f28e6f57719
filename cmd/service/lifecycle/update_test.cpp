/*
 * Runs both halves of the update hand-off on real files in a fresh installation root for each
 * case, and judges them by the files left and by the service log. The cleanup cases cover each mix
 * of updater and folder being there or not. The hand-off cases use a recorder program in place of
 * the updater, so a start is proved by the file it writes.
 */
#include "cmd/service/lifecycle/update.h"

#include <gtest/gtest.h>

#include "cmd/service/lifecycle/test_support.h"
#include "pkg/utiltest/args_recorder.h"
#include "pkg/utiltest/system.h"

namespace lifecycle {
namespace {

using namespace lifecycle::testing;

// Stops the log before reading it, so that the lines written by the step are in the returned text.
// The context must not have its log running already, since it is started here.
std::string RunAndReadLog(ServiceContext& ctx, const std::function<void()>& step) {
  // The context's service log: WARNING (INFO and WARNING lines) under
  // installation root + "logs" + "service".
  EXPECT_FALSE(ctx.servicelogger.Start());
  step();
  ctx.servicelogger.Stop();
  return ReadFile(fs::path(ctx.INSTALLATION_ROOT()) / "logs" / "service" / "service.log");
}

TEST(RemoveUpdateRelatedFilesTest, LeftoversAndTheirAbsence) {
  // The updater warning is wanted exactly when the updater is absent; whether the folder is there
  // makes no difference to it.
  struct Case {
    std::string name;
    bool updater_present;
    bool update_dir_present;
    bool want_updater_warning;
  } cases[] = {
      {"both present", true, true, false},
      {"only the folder", false, true, true},
      {"nothing left", false, false, true},
      {"only the updater", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallRoot root;
    platform::FakeServiceSupport fake;
    ServiceContext ctx(PathsOf(root), ShortTiming(), fake);
    const std::string updater_name = ctx.configuration.Current()->UPDATER_NAME;
    // With an empty name the path below would be the root folder itself, and the test would act on
    // that.
    ASSERT_FALSE(updater_name.empty());
    fs::path updater = root / updater_name;
    if (c.updater_present) WriteFile(updater, "old updater");
    if (c.update_dir_present) {
      // A file inside a nested folder makes the removal recursive; deleting a single empty folder
      // would not be enough.
      fs::create_directories(root / "update" / "nested");
      WriteFile(root / "update" / "nested" / "package.bin", "data");
    }
    std::string log = RunAndReadLog(ctx, [&] { RemoveUpdateRelatedFiles(ctx); });
    EXPECT_FALSE(fs::exists(updater));
    EXPECT_FALSE(fs::exists(root / "update"));
    EXPECT_NE(log.find("[INFO]\t"), std::string::npos);
    EXPECT_NE(log.find("\tRemoving " + updater.string() + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\tRemoving " + (root / "update").string() + "\n"), std::string::npos) << log;
    // Holds for the cases without the folder as well: its absence is not reported.
    EXPECT_EQ(log.find("Update directory not deleted"), std::string::npos) << log;
    if (c.want_updater_warning) {
      EXPECT_NE(log.find("[WARNING]\t"), std::string::npos) << log;
      EXPECT_NE(log.find("\tUpdater not deleted [remove " + updater.string() + ": No such file or directory]\n"),
                std::string::npos)
          << log;
    } else {
      // No warning of either kind may appear when the updater was there to delete.
      EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
    }
  }
}

TEST(UpdateServiceTest, CopiesAndStartsTheUpdater) {
  struct Case {
    std::string name;
    bool in_programs_folder;  // the new updater next to the service
    bool old_copy_at_root;    // an older copy at the installation root
    // Each text is searched for on its own, so their order in the log is not checked. Texts such
    // as "failed [open " stop before the path and the system's reason, which vary.
    std::vector<std::string> want_lines;
    bool want_started;
  } cases[] = {
      {"fresh copy started", true, false,
       {"[WARNING]\t", "\tCopying updater successful\n", "[INFO]\t", "\tUpdate Process started successfully\n"}, true},
      {"copy replaces an older one", true, true,
       {"\tCopying updater successful\n", "\tUpdate Process started successfully\n"}, true},
      {"copy failed, the older copy is started", false, true,
       {"\tCopying updater failed [open ", "\tUpdate Process started successfully\n"}, true},
      {"nothing to start", false, false, {"\tCopying updater failed [open ", "\tCannot start process [start "}, false},
  };
  // The updater's stand-in records its arguments beside itself.
  const fs::path recorder = utiltest::ArgsRecorder();
  // Kept to compare with the copy at the root later on.
  const std::string recorder_bytes = ReadFile(recorder);
  ASSERT_FALSE(recorder_bytes.empty()) << recorder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallRoot root;
    platform::FakeServiceSupport fake;
    ServiceContext ctx(PathsOf(root), ShortTiming(), fake);
    const std::string updater_name = ctx.configuration.Current()->UPDATER_NAME;
    // The recorder writes beside itself, so a file at the root shows that the root copy ran and
    // not the one in bin.
    fs::path out = root / "started-with.txt";
    if (c.in_programs_folder) {
      fs::copy_file(recorder, root / "bin" / updater_name, fs::copy_options::overwrite_existing);
      fs::permissions(root / "bin" / updater_name, fs::perms(0755));
    }
    if (c.old_copy_at_root) {
      // An older copy that the new one must replace, or one that can run.
      if (c.in_programs_folder) {
        // Plain text that is no program: if it were not replaced, both the byte comparison and the
        // start would fail.
        WriteFile(root / updater_name, "old updater");
      } else {
        fs::copy_file(recorder, root / updater_name);
        // With nothing in bin the copy step fails, and this runnable older copy is what gets
        // started.
        fs::permissions(root / updater_name, fs::perms(0700));
      }
    }
    std::string log = RunAndReadLog(ctx, [&] { UpdateService(ctx); });
    for (const std::string& want : c.want_lines) EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
    if (c.in_programs_folder) {
      // Compared inside EXPECT_TRUE so that a mismatch does not print the bytes of a whole
      // program.
      EXPECT_TRUE(ReadFile(root / updater_name) == recorder_bytes);
      if (utiltest::kPosixFileModes) {
        EXPECT_NE(fs::status(root / updater_name).permissions() & fs::perms::owner_exec, fs::perms::none);
      }
    }
    if (c.want_started) {
      // On Windows the file may show before it can be opened (the rename's
      // handle is still open): wait for its text, not its name.
      ASSERT_TRUE(Eventually([&] { return !ReadFile(out).empty(); }));
      // The "&" arrived as an ordinary argument; a shell would have taken it as its background
      // operator.
      EXPECT_EQ(ReadFile(out), "&|");
    }
  }
}

}  // namespace
}  // namespace lifecycle
