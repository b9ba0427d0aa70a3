// A stream over a text that cannot seek and hands out at most a given number
// of bytes per read, as a pipe may: it makes the loader meet its lines cut
// at any place. Shared by the tests and the loader's fuzz target.
#pragma once

#include <algorithm>
#include <cstring>
#include <streambuf>
#include <string>

class PieceBuffer : public std::streambuf {
  public:
    // A piece size of 0 hands out as much as each read asks for.
    PieceBuffer(std::string text, std::size_t pieceSize)
        : content(std::move(text)), rest(content), piece(pieceSize) {}

  protected:
    std::streamsize xsgetn(char* into, std::streamsize count) override {
        std::size_t wanted = static_cast<std::size_t>(count);
        if (piece != 0) wanted = std::min(wanted, piece);
        std::size_t given = std::min(wanted, rest.size());
        std::memcpy(into, rest.data(), given);
        rest.remove_prefix(given);
        return static_cast<std::streamsize>(given);
    }

  private:
    std::string content;
    std::string_view rest;
    std::size_t piece;
};
