// For the tests: the orientation log switched on into a scratch file while in
// scope, and switched off again afterwards.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "orientation/log/ori_log.h"
#include "test_support.h"

namespace varelto::orientation::test {

class OriLogCapture {
public:
    OriLogCapture() : path_(dir_.file("ori.log"))
    {
        setenv("VARELTO_ORI_LOG", path_.c_str(), 1);
        ori_log_reset_for_tests();
    }
    ~OriLogCapture()
    {
        unsetenv("VARELTO_ORI_LOG");
        ori_log_reset_for_tests();
    }
    OriLogCapture(const OriLogCapture &) = delete;
    OriLogCapture &operator=(const OriLogCapture &) = delete;

    // Everything written so far.
    std::string text() const
    {
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    varelto::test::ScratchDir dir_;
    std::string path_;
};

}  // namespace varelto::orientation::test
