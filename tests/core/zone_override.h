// Sets TZ for the life of the object and puts the old value back after.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

namespace core_test {

class zone {
public:
    explicit zone(const char* tz) {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~zone() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    zone(const zone&) = delete;
    zone& operator=(const zone&) = delete;

private:
    bool had_ = false;
    std::string old_;
};

}  // namespace core_test
