// Fuzzes the duration parser: any text gives 0 or 1, a 1 only for a valid
// duration (within a day, not zero), and no field beyond two digits.
#include <string_view>

#include "datetime.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    sTime time{7, 7, 7};
    int valid = getTimeFromString(text, &time);
    require(valid == 0 || valid == 1);
    require(time.hours <= 99 && time.minutes <= 99 && time.seconds <= 99);
    if (valid == 1) {
        bool zero = time.hours == 0 && time.minutes == 0 && time.seconds == 0;
        require(time.hours <= 23 && time.minutes <= 59 && time.seconds <= 59 && !zero);
    }
    return 0;
}
