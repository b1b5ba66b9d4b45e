#include "base/settings.h"

void init_settings(capture_settings &settings)
{
    settings = capture_settings{};
    regcomp(&settings.opt_method_filter, default_method_filter, REG_EXTENDED);
}
