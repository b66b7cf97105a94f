// A fixture for the real-client suites: encore serving a copy of the demo
// assets, with a MIME table of its own so that the type does not depend on
// the host, and the calibration upload made by encore-upload. The including
// test target defines ENCORE_UPLOAD_PATH.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "support/server_process.h"
#include "support/shell_command.h"
#include "support/temp_dir.h"

namespace encore::testing_support {

class DemoServerTest : public testing::Test {
 protected:
  explicit DemoServerTest(std::map<std::string, std::string> settings = {}) {
    std::filesystem::copy(sourceDir() / "demo/assets", std::filesystem::path(dir_.path()) / "assets",
                          std::filesystem::copy_options::recursive);
    dir_.writeFile("mime.types", "audio/mpeg mp3\n");
    dir_.writeFile("calibration.bin", run(ENCORE_UPLOAD_PATH " --calibration").Output);
    settings.emplace("ENCORE_MIME_GLOBS", "");
    settings.emplace("ENCORE_MIME_TYPES", dir_.path() + "/mime.types");
    server_ = std::make_unique<ServerProcess>(dir_.path(), std::move(settings));
    url_ = "http://127.0.0.1:" + std::to_string(server_->port());
    flag_ = readFile(std::filesystem::path(dir_.path()) / "assets/flag.mp3");
  }

  // curl's arguments that send the calibration upload.
  std::string upload() const { return "--data-binary @" + dir_.path() + "/calibration.bin "; }

  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
  std::string url_;
  std::string flag_;
};

}  // namespace encore::testing_support
