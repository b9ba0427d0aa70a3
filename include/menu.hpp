// Numbered menus: drawing one on a cleared screen and reading the choice.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// One menu entry: the label shown and the operation that it runs.
struct MenuEntry {
    std::string_view label;
    void (*operation)();
};

// The labels of a table of entries, in order, as getMenu takes them.
template <std::size_t N>
constexpr std::array<std::string_view, N> labelsOf(const std::array<MenuEntry, N>& entries) {
    std::array<std::string_view, N> labels{};
    for (std::size_t i = 0; i < N; ++i) labels[i] = entries[i].label;
    return labels;
}

// Draws the menu on a cleared screen until the answer is a number from 1 to
// numberOfMenuItems, and returns it. Throws EndOfInput when input ends first.
int getMenu(std::string_view menuTitle, const std::string_view* menuItems,
            std::uint16_t numberOfMenuItems);
