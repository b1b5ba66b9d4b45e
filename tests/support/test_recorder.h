// A recorder of a test's own, with settings that live as long as it: the
// default settings, changed by the test where it needs to (the recorder
// reads them as they are at each packet).
#pragma once

#include "base/settings.h"
#include "calls/recorder.h"

#include <pcap/pcap.h>

struct test_recorder {
    explicit test_recorder(call_file_template file_template = {DLT_EN10MB, 65535})
        : rec(default_settings(settings), file_template)
    {
    }
    ~test_recorder()
    {
        rec.close_all();
        regfree(&settings.opt_method_filter);
        if (settings.opt_number_filter_present)
            regfree(&settings.opt_number_filter);
    }
    test_recorder(const test_recorder &) = delete;
    test_recorder &operator=(const test_recorder &) = delete;

    calltable &table() { return rec.calls(); }

    capture_settings settings;
    recorder rec;

private:
    static const capture_settings &default_settings(capture_settings &s)
    {
        init_settings(s);
        return s;
    }
};
