// Benchmarks of the collection's heavy paths on a full table (100 CDs of 30
// songs): loading a file, sorting by each key, saving and listing. The pauses
// are switched off through the delay seam; output goes to a discarding
// stream. At start it writes the generated files that bench/run also hands
// to xmllint. With --load-once=FOLDER it only loads that folder's "cds.xml",
// for the script to measure the loader's peak memory.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cds.hpp"
#include "database.hpp"
#include "document.hpp"
#include "lookup.hpp"
#include "sort.hpp"
#include "streams.hpp"
#include "syscalls.hpp"
#include "tools.hpp"

namespace {

class DiscardingBuffer : public std::streambuf {
  protected:
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

DiscardingBuffer discarded;
std::array<sCD, maxCDs> randomTable;
std::array<sCD, maxCDs> sortedTable;

void emptyCollection() {
    for (sCD& cd : CDData) cd = sCD{};
    countCDs = 0;
}

// A deterministic full table whose keys are spread out.
void fillFullTable() {
    std::uint32_t seed = 12345;
    auto next = [&seed](std::uint32_t below) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % below;
    };
    for (std::uint32_t i = 0; i < maxCDs; ++i) {
        sCD& cd = CDData[i];
        cd.title = "Album " + std::to_string(next(100000)) + " of the collection";
        cd.artist = "Performer " + std::to_string(next(1000));
        cd.publicationYear = 1982 + next(41);
        cd.numberOfSongs = maxSongsPerCD;
        for (sSong& song : cd.Songs) {
            song.title = "Song title " + std::to_string(next(100000));
            song.artist = "Singer " + std::to_string(next(1000));
            song.duration = {1 + next(59), 1 + next(59), next(2)};
        }
    }
    countCDs = maxCDs;
}

std::string document(bool crlf) {
    fillFullTable();
    std::ostringstream saved;
    saveCd(saved);
    std::string text = saved.str();
    if (!crlf) return text;
    std::string converted;
    for (char c : text) {
        if (c == '\n') converted += '\r';
        converted += c;
    }
    return converted;
}

const char* collectionFile(bool crlf) {
    return crlf ? "full-collection-crlf.xml" : "full-collection-lf.xml";
}

void BM_Load(benchmark::State& state) {
    bool crlf = state.range(0) != 0;
    std::size_t bytes = std::filesystem::file_size(collectionFile(crlf));
    for (auto _ : state) {
        state.PauseTiming();
        emptyCollection();
        state.ResumeTiming();
        std::ifstream file(collectionFile(crlf), std::ios::binary);
        loadCD(file);
        benchmark::DoNotOptimize(countCDs);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
    state.SetLabel(crlf ? "CR LF" : "LF");
}
BENCHMARK(BM_Load)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void sortByEntry(int entry) {
    int high = static_cast<int>(countCDs) - 1;
    switch (entry) {
        case 1: quickSort(0, high, stringSort, cdTitleKey); break;
        case 2: quickSort(0, high, stringSort, cdArtistKey); break;
        case 3: quickSort(0, high, numSort, cdYearKey); break;
        case 4: quickSort(0, high, numSort, cdSongCountKey); break;
        default: {
            int key = entry == 5 ? songTitleKey : entry == 6 ? songArtistKey : songDurationKey;
            Comparator cmp = entry == 7 ? numSort : stringSort;
            for (std::uint32_t i = 0; i < countCDs; ++i) {
                quickSort1(0, static_cast<int>(CDData[i].numberOfSongs) - 1, cmp, key,
                           static_cast<int>(i));
            }
        }
    }
}

// range(0): the dialog's entry 1..7; range(1): 1 when the input is already
// in that order, the fixed pivot's worst case.
void BM_Sort(benchmark::State& state) {
    int entry = static_cast<int>(state.range(0));
    bool presorted = state.range(1) != 0;
    fillFullTable();
    if (presorted) sortByEntry(entry);
    const std::array<sCD, maxCDs> start = CDData;
    for (auto _ : state) {
        state.PauseTiming();
        CDData = start;
        state.ResumeTiming();
        sortByEntry(entry);
    }
    state.SetLabel(presorted ? "already sorted" : "random");
}
BENCHMARK(BM_Sort)->ArgsProduct({{1, 2, 3, 4, 5, 6, 7}, {0, 1}})->Unit(benchmark::kMicrosecond);

// The writer alone: the document for a full collection.
void BM_SaveDocument(benchmark::State& state) {
    fillFullTable();
    std::ostream nowhere(&discarded);
    for (auto _ : state) saveCd(nowhere);
}
BENCHMARK(BM_SaveDocument)->Unit(benchmark::kMicrosecond);

std::string_view answers;

// Hands out the answers as one read of standard input would.
ssize_t readAnswers(int fd, void* bytes, std::size_t count) {
    if (fd != STDIN_FILENO) return ::read(fd, bytes, count);
    std::size_t piece = std::min(count, answers.size());
    std::memcpy(bytes, answers.data(), piece);
    answers.remove_prefix(piece);
    return static_cast<ssize_t>(piece);
}

// Runs a dialogue once per iteration, each time with the same answers.
void runWithAnswers(benchmark::State& state, std::string_view typed, void (*dialogue)()) {
    fillFullTable();
    systemCalls.read = readAnswers;
    for (auto _ : state) {
        answers = typed;
        restartStandardInput();
        dialogue();
    }
}

// The whole save dialog to a file: the new file and its fsync, the backup
// and the folder's sync, the rename and the folder's sync again. Each save
// differs from the one before (a year changes), so every one replaces the
// file.
void BM_SaveDialog(benchmark::State& state) {
    fillFullTable();
    systemCalls.read = readAnswers;
    for (auto _ : state) {
        ++CDData[0].publicationYear;
        answers = "j\n\n";
        restartStandardInput();
        save();
    }
}
BENCHMARK(BM_SaveDialog)->Unit(benchmark::kMicrosecond);

// A save of what the file holds already: the file and its folder are synced.
void BM_SaveDialogUnchanged(benchmark::State& state) { runWithAnswers(state, "j\n\n", save); }
BENCHMARK(BM_SaveDialogUnchanged)->Unit(benchmark::kMicrosecond);

void BM_ListToNullStream(benchmark::State& state) { runWithAnswers(state, "\n", ListCDs); }
BENCHMARK(BM_ListToNullStream)->Unit(benchmark::kMicrosecond);

// kandrel --list of the full collection, as the command line runs it: the
// file streamed a CD at a time, and every CD listed. Against BM_Load/0,
// which reads the same bytes.
void BM_ListCommand(benchmark::State& state) {
    const std::vector<std::string> files{collectionFile(false)};
    std::size_t bytes = std::filesystem::file_size(files[0]);
    for (auto _ : state) {
        benchmark::DoNotOptimize(listCollection(files));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ListCommand)->Unit(benchmark::kMicrosecond);

// Runs the loader of the program once on the "cds.xml" in folder, the pauses
// and the screen switched off, for the benchmark script to measure its peak
// memory on files of any size.
int loadOnce(const char* folder) {
    std::filesystem::current_path(folder);
    std::cout.rdbuf(&discarded);
    systemCalls.nanosleep = [](const timespec*, timespec*) { return 0; };
    systemCalls.read = readAnswers;
    answers = "\n";
    load();
    std::cerr << countCDs << " CDs loaded\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    constexpr std::string_view loadOnceFlag = "--load-once=";
    if (argc == 2 && std::string_view(argv[1]).starts_with(loadOnceFlag)) {
        return loadOnce(argv[1] + loadOnceFlag.size());
    }
    for (bool crlf : {false, true}) {
        std::ofstream(collectionFile(crlf), std::ios::binary) << document(crlf);
    }
    benchmark::Initialize(&argc, argv);
    // The report goes to the real screen, the program's own output nowhere.
    std::ostream report(std::cout.rdbuf());
    std::cout.rdbuf(&discarded);
    systemCalls.nanosleep = [](const timespec*, timespec*) { return 0; };
    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&report);
    reporter.SetErrorStream(&report);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
