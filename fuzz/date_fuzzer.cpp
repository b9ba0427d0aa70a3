// Fuzzes the date parser: any text gives -1 or 0, and -1 only for a real
// date of the years 1000 to 9999.
#include <string_view>

#include "datetime.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    sDate date;
    int valid = getDateFromString(text, &date);
    require(valid == 0 || valid == -1);
    if (valid == -1) {
        require(isDateValid(date) == -1 && date.year >= 1000 && date.year <= 9999 &&
                date.month >= 1 && date.month <= 12 && date.day >= 1 && date.day <= 31);
    }
    require(brake_points_check(text) == 0 || brake_points_check(text) == -1);
    return 0;
}
