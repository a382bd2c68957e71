// The directory local storage's commit against the physical limit of the disk under it: groups
// of 1, 16 and 256 puts of 64 KiB values, each committed and synced, beside a plain loop that
// appends the same bytes (as many as one group record) to a file with write + fdatasync, in the
// same folder, in the same run. Both files are cut back (the storage by compaction) once they pass
// 256 MiB. Goal: the storage reaches at least 0.8 of the plain loop's groups/s.
//
// BM_LocalStorageBesidePlain runs both in one loop, a group each way per iteration, and prints
// their ratio. BM_DataSyncBySpace times the primitive under a small append: one data sync of a
// record by how the file's space came to be (grown, overwritten, zeros or fallocate ahead).
// BM_OpenCuttingATornTailOfRecordShapes times the open of a container whose torn last append is
// full of record-shaped bytes and chains of them, its header kept or lost, against one read of
// the file; BM_ScanOfATornTailOfRecordShapes its recovery scan alone. BM_ScanOfNestedImages and
// BM_ScanOfLengthTags time the scan of a torn tail whose header was lost and whose value is made
// of nested intact images of an accepted group, or of record headers that all reach its end;
// BM_ScanOfNestedImagesFramedToTheirMiB of nested images whose operations run on, valid, to the
// end of each MiB the search reads.
//
// The folder is $QUILLMERE_BENCH_DIR, else the current directory; a scratch folder is made in
// it and removed afterwards. Times are wall-clock: the work is waiting for the disk.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <span>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

#include "adapters/filesystem_local_storage.hpp"
#include "local_container.hpp"
#include "local_container_format.hpp"

namespace {

namespace fs = std::filesystem;
using quillmere::FilesystemLocalStorage;
using quillmere::GroupId;
using quillmere::LocalName;
using quillmere::LocalOperation;

constexpr std::size_t kValueBytes = 64 * 1024;
constexpr std::uint64_t kFileLimit = 256ull << 20;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

class ScratchFolder {
 public:
  ScratchFolder() {
    const char* base = std::getenv("QUILLMERE_BENCH_DIR");
    std::string pattern =
        ((base != nullptr && *base != '\0') ? fs::path(base) : fs::current_path()) /
        "quillmere-local-storage-bench-XXXXXX";
    check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::vector<std::uint8_t> random_value(std::mt19937_64& random) {
  std::vector<std::uint8_t> value(kValueBytes);
  for (auto& byte : value) byte = static_cast<std::uint8_t>(random());
  return value;
}

// One group: `puts` values under fixed names, so later groups overwrite earlier ones and the
// container compacts instead of growing for ever.
std::vector<LocalOperation> group_of(std::size_t puts) {
  std::mt19937_64 random(puts);
  std::vector<LocalOperation> operations;
  for (std::size_t i = 0; i < puts; ++i) {
    operations.push_back(LocalOperation{LocalOperation::Put{
        LocalName::parse("bench/value-" + std::to_string(i)).value(), random_value(random)}});
  }
  return operations;
}

void report(benchmark::State& state, std::size_t puts) {
  state.SetItemsProcessed(state.iterations());  // items/s: groups per second
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(puts * kValueBytes));
}

void BM_LocalStorageCommit(benchmark::State& state) {
  const std::size_t puts = static_cast<std::size_t>(state.range(0));
  ScratchFolder folder;
  auto opened = FilesystemLocalStorage::open_with_threshold(folder.path() / "db", kFileLimit);
  check(opened.has_value(), "open failed");
  FilesystemLocalStorage& storage = **opened;
  const std::vector<LocalOperation> operations = group_of(puts);
  std::uint64_t number = 0;
  for (auto _ : state) {
    const GroupId group = GroupId::parse("group-" + std::to_string(number++)).value();
    auto committed = storage.commit(group, operations);
    check(committed.has_value() && *committed, "commit failed");
  }
  report(state, puts);
  state.counters["compactions"] = static_cast<double>(storage.counters().compactions);
}

void BM_PlainWriteFdatasync(benchmark::State& state) {
  const std::size_t puts = static_cast<std::size_t>(state.range(0));
  ScratchFolder folder;
  const fs::path path = folder.path() / "plain.bin";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  check(fd >= 0, "open failed");
  // Exactly as many bytes as the storage appends per group: its record, framing included.
  std::vector<std::uint8_t> bytes =
      quillmere::local_codec::encode_group("group-0", group_of(puts)).value();
  bytes.resize(bytes.size() + quillmere::local_container_format::kRecordHeaderBytes);
  std::uint64_t length = 0;
  for (auto _ : state) {
    if (length + bytes.size() > kFileLimit) {
      check(::ftruncate(fd, 0) == 0, "ftruncate failed");
      length = 0;
    }
    check(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(length)) ==
              static_cast<ssize_t>(bytes.size()),
          "write failed");
    check(::fdatasync(fd) == 0, "fdatasync failed");
    length += bytes.size();
  }
  ::close(fd);
  report(state, puts);
}

// Both sides in one loop, one group each way per iteration, so a disk whose speed drifts from
// second to second (a shared machine) slows both alike. Counters: the mean time of a group each
// way and the ratio the goal is stated in (plain time over storage time; goal >= 0.8).
void BM_LocalStorageBesidePlain(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::size_t puts = static_cast<std::size_t>(state.range(0));
  ScratchFolder folder;
  auto opened = FilesystemLocalStorage::open_with_threshold(folder.path() / "db", kFileLimit);
  check(opened.has_value(), "open failed");
  FilesystemLocalStorage& storage = **opened;
  const std::vector<LocalOperation> operations = group_of(puts);
  const fs::path path = folder.path() / "plain.bin";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  check(fd >= 0, "open failed");
  std::vector<std::uint8_t> bytes = quillmere::local_codec::encode_group("group-0", operations).value();
  bytes.resize(bytes.size() + quillmere::local_container_format::kRecordHeaderBytes);
  std::uint64_t length = 0;
  std::uint64_t number = 0;
  double storage_seconds = 0;
  double plain_seconds = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    const GroupId group = GroupId::parse("group-" + std::to_string(number++)).value();
    auto committed = storage.commit(group, operations);
    check(committed.has_value() && *committed, "commit failed");
    const double storage_time = std::chrono::duration<double>(Clock::now() - start).count();

    start = Clock::now();
    if (length + bytes.size() > kFileLimit) {
      check(::ftruncate(fd, 0) == 0, "ftruncate failed");
      length = 0;
    }
    check(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(length)) ==
              static_cast<ssize_t>(bytes.size()),
          "write failed");
    check(::fdatasync(fd) == 0, "fdatasync failed");
    length += bytes.size();
    plain_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    storage_seconds += storage_time;
    state.SetIterationTime(storage_time);
  }
  ::close(fd);
  const double n = static_cast<double>(state.iterations());
  state.counters["storage_ms"] = storage_seconds / n * 1e3;
  state.counters["plain_ms"] = plain_seconds / n * 1e3;
  state.counters["ratio"] = plain_seconds / storage_seconds;
  state.counters["goal"] = 0.8;
}

// What a small append's data sync costs by how the file's space came to be, beside each other in
// one loop: a file that grows with every record (the sync writes the data and then the journal
// with the new size), one overwritten in place (the data alone), one whose zeros were written
// 1 MiB ahead (the data alone, plus the zeros once per step) and one whose space was fallocated
// 1 MiB ahead (unwritten extents: the first write to each still changes metadata). Counters: the
// mean time of one record each way, and each over the in-place time.
void BM_DataSyncBySpace(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr std::uint64_t kStep = 1 << 20;
  constexpr std::uint64_t kSpan = 64ull << 20;  // each file starts over past this
  const std::size_t record_bytes = static_cast<std::size_t>(state.range(0));
  ScratchFolder folder;
  const std::vector<std::uint8_t> record(record_bytes, 0x5a);
  const std::vector<std::uint8_t> zeros(kStep, 0);
  enum Way { kGrow, kInPlace, kZerosAhead, kFallocated, kWays };
  const char* const names[kWays] = {"grow_ms", "in_place_ms", "zeros_ahead_ms", "fallocated_ms"};
  int fds[kWays];
  for (int way = 0; way < kWays; ++way) {
    const fs::path path = folder.path() / names[way];
    fds[way] = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(fds[way] >= 0, "open failed");
  }
  for (std::uint64_t at = 0; at < kSpan; at += kStep) {
    check(::pwrite(fds[kInPlace], zeros.data(), kStep, static_cast<off_t>(at)) ==
              static_cast<ssize_t>(kStep),
          "write failed");
  }
  check(::fdatasync(fds[kInPlace]) == 0, "fdatasync failed");
  std::uint64_t offset = 0;
  std::uint64_t ahead = 0;  // where the space of the last two files ends
  double seconds[kWays] = {};
  for (auto _ : state) {
    if (offset + record_bytes > kSpan) {
      for (int way : {kGrow, kZerosAhead, kFallocated}) {
        check(::ftruncate(fds[way], 0) == 0, "ftruncate failed");
      }
      offset = 0;
      ahead = 0;
    }
    const bool step = offset + record_bytes > ahead;
    double iteration_seconds = 0;
    for (int way = 0; way < kWays; ++way) {
      const Clock::time_point start = Clock::now();
      if (step && way == kZerosAhead) {
        check(::pwrite(fds[way], zeros.data(), kStep, static_cast<off_t>(ahead)) ==
                  static_cast<ssize_t>(kStep),
              "write failed");
      }
      if (step && way == kFallocated) {
        check(::fallocate(fds[way], 0, static_cast<off_t>(ahead), kStep) == 0, "fallocate failed");
      }
      check(::pwrite(fds[way], record.data(), record_bytes, static_cast<off_t>(offset)) ==
                static_cast<ssize_t>(record_bytes),
            "write failed");
      check(::fdatasync(fds[way]) == 0, "fdatasync failed");
      const double taken = std::chrono::duration<double>(Clock::now() - start).count();
      seconds[way] += taken;
      iteration_seconds += taken;
    }
    if (step) ahead += kStep;
    offset += record_bytes;
    state.SetIterationTime(iteration_seconds);
  }
  for (int fd : fds) ::close(fd);
  const double n = static_cast<double>(state.iterations());
  for (int way = 0; way < kWays; ++way) state.counters[names[way]] = seconds[way] / n * 1e3;
  state.counters["grow_ratio"] = seconds[kGrow] / seconds[kInPlace];
  state.counters["zeros_ahead_ratio"] = seconds[kZerosAhead] / seconds[kInPlace];
  state.counters["fallocated_ratio"] = seconds[kFallocated] / seconds[kInPlace];
}

// The two checksums a commit computes over a group's payload, on the calling thread: the CRC the
// record carries and the group's SHA-256 fingerprint. Bytes/s says how much of a commit they
// would cost if nothing overlapped them with the disk.
void BM_GroupChecksums(benchmark::State& state) {
  const std::size_t puts = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> payload =
      quillmere::local_codec::encode_group("group-0", group_of(puts)).value();
  const std::vector<std::span<const std::uint8_t>> pieces{payload};
  for (auto _ : state) {
    benchmark::DoNotOptimize(quillmere::container_crc32(pieces));
    benchmark::DoNotOptimize(quillmere::group_fingerprint(pieces));
  }
  report(state, puts);
}

// The bytes of a closed container holding group "g1", which puts three bytes under "k1".
std::vector<std::uint8_t> container_of_one_group(const fs::path& root) {
  {
    auto opened = FilesystemLocalStorage::open_with_threshold(root, kFileLimit);
    check(opened.has_value(), "open failed");
    auto committed = (*opened)->commit(
        GroupId::parse("g1").value(),
        {LocalOperation{LocalOperation::Put{LocalName::parse("k1").value(), {1, 2, 3}}}});
    check(committed.has_value() && *committed, "commit failed");
  }
  const fs::path path = root / FilesystemLocalStorage::kContainerFileName;
  std::vector<std::uint8_t> file(fs::file_size(path));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  check(fd >= 0 && ::pread(fd, file.data(), file.size(), 0) == static_cast<ssize_t>(file.size()),
        "read failed");
  ::close(fd);
  return file;
}

// The bytes of a container holding one small group and then the torn append of a value that
// would end past `file_bytes`: its header with the checksum not yet written, as the chunked path
// leaves it, or zeros where a lost block took it, and the value so far, holding a record-shaped
// header every 4 KiB whose checksum does not match: every other one reaches the end of the file,
// the others the next one, so that they chain to the end.
std::vector<std::uint8_t> torn_tail_of_record_shapes(const fs::path& root, std::uint64_t file_bytes,
                                                     bool header_lost) {
  namespace layout = quillmere::local_container_format;
  std::vector<std::uint8_t> file = container_of_one_group(root);
  // One put of "blob" in group "g2": identifier length, count, "g2", kind, name length, value
  // length, "blob".
  const std::uint64_t value_bytes = 2 * file_bytes;
  std::vector<std::uint8_t> framing(23);
  layout::write_u16(framing.data(), 2);
  layout::write_u32(framing.data() + 2, 1);
  framing[6] = 'g', framing[7] = '2', framing[8] = layout::kPutKind;
  layout::write_u16(framing.data() + 9, 4);
  layout::write_u64(framing.data() + 11, value_bytes);
  std::copy_n("blob", 4, framing.begin() + 19);
  layout::RecordHeader header{};
  std::copy(layout::kGroupTag.begin(), layout::kGroupTag.end(), header.begin());
  layout::write_u64(header.data() + layout::kLengthOffset, framing.size() + value_bytes);
  if (header_lost) header.fill(0);
  file.insert(file.end(), header.begin(), header.end());
  file.insert(file.end(), framing.begin(), framing.end());
  constexpr std::uint64_t kEvery = 4096;
  std::uint64_t at = (file.size() + kEvery - 1) / kEvery * kEvery;
  file.resize(file_bytes, 'x');
  for (bool to_the_end = true; at + layout::kRecordHeaderBytes <= file_bytes;
       at += kEvery, to_the_end = !to_the_end) {
    const std::uint64_t reach = to_the_end || at + kEvery >= file_bytes ? file_bytes : at + kEvery;
    std::copy(layout::kGroupTag.begin(), layout::kGroupTag.end(), file.begin() + at);
    layout::write_u64(file.data() + at + layout::kLengthOffset,
                      reach - at - layout::kRecordHeaderBytes);
    layout::write_u32(file.data() + at + layout::kCrcOffset, 0xdeadbeef);
  }
  return file;
}

// Opening a container whose torn last append is a value full of record-shaped bytes (see
// `torn_tail_of_record_shapes`): the open cuts the tail. Only the open is timed; the file is
// written anew before each. Goal: no more than the time of one read of the whole file, given as
// the counter read_ms, whatever the tail holds (a search that checksummed every candidate to the
// end of the file grew with the square of the tail).
void BM_OpenCuttingATornTailOfRecordShapes(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::uint64_t file_bytes = static_cast<std::uint64_t>(state.range(0)) << 20;
  ScratchFolder folder;
  const fs::path root = folder.path() / "db";
  const std::vector<std::uint8_t> file =
      torn_tail_of_record_shapes(root, file_bytes, state.range(1) != 0);
  const fs::path path = root / FilesystemLocalStorage::kContainerFileName;
  std::vector<std::uint8_t> read_back(file.size());
  double read_seconds = 0;
  for (auto _ : state) {
    // Written and flushed first, so the open's flush of the cut has only the cut to write.
    int fd = ::open(path.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
    check(fd >= 0 && ::write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size()),
          "write failed");
    check(::fdatasync(fd) == 0, "fdatasync failed");
    Clock::time_point start = Clock::now();
    check(::pread(fd, read_back.data(), read_back.size(), 0) ==
              static_cast<ssize_t>(read_back.size()),
          "read failed");
    read_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    start = Clock::now();
    auto opened = FilesystemLocalStorage::open_with_threshold(root, kFileLimit);
    check(opened.has_value() && (*opened)->counters().tail_repairs == 1, "open failed");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file_bytes));
  state.counters["read_ms"] = read_seconds / static_cast<double>(state.iterations()) * 1e3;
}

// The recovery scan alone over the same file, without the flushes of the open: what telling the
// torn tail from damage costs.
// `file`, written as the container under `root`, opened for reading.
quillmere::platform::File written_container(const fs::path& root,
                                            const std::vector<std::uint8_t>& file) {
  const fs::path path = root / FilesystemLocalStorage::kContainerFileName;
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  check(fd >= 0 && ::write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size()),
        "write failed");
  ::close(fd);
  namespace platform = quillmere::platform;
  auto opened = platform::open_file(platform::OpenOptions{.read = true}, path);
  check(opened.has_value(), "open failed");
  return std::move(*opened);
}

void BM_ScanOfATornTailOfRecordShapes(benchmark::State& state) {
  const std::uint64_t file_bytes = static_cast<std::uint64_t>(state.range(0)) << 20;
  ScratchFolder folder;
  const fs::path root = folder.path() / "db";
  const std::vector<std::uint8_t> file =
      torn_tail_of_record_shapes(root, file_bytes, state.range(1) != 0);
  auto opened = written_container(root, file);
  for (auto _ : state) {
    auto scanned = quillmere::recover_file(
        opened, file_bytes, [](quillmere::ContainerRecord&&) -> quillmere::Status { return {}; });
    check(scanned.has_value() && scanned->valid_end < file_bytes, "scan failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file_bytes));
}

// The process's resident memory now, after setting its peak back to it; and that peak.
std::uint64_t status_bytes(const char* field) {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  check(status != nullptr, "no /proc/self/status");
  char line[256];
  std::uint64_t kib = 0;
  const std::size_t length = std::strlen(field);
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, field, length) == 0) kib = std::strtoull(line + length, nullptr, 10);
  }
  std::fclose(status);
  return kib * 1024;
}

std::uint64_t reset_peak_memory() {
  std::FILE* refs = std::fopen("/proc/self/clear_refs", "w");
  check(refs != nullptr && std::fputs("5", refs) >= 0, "cannot reset the peak");
  std::fclose(refs);
  return status_bytes("VmRSS:");
}

std::uint64_t peak_memory() { return status_bytes("VmHWM:"); }

// The recovery scan of `file`, written as the container under `root` and then dropped, as an open
// runs it: whether it cuts the tail or refuses it is the counter `refused`, and the scan's peak
// memory above what the process held before it `peak_MB_above`.
void time_scan(benchmark::State& state, const fs::path& root, std::vector<std::uint8_t> file) {
  auto opened = written_container(root, file);
  const std::uint64_t length = file.size();
  std::vector<std::uint8_t>().swap(file);
  const std::uint64_t before = reset_peak_memory();
  bool refused = false;
  for (auto _ : state) {
    auto scanned = quillmere::recover_file(
        opened, length, [](quillmere::ContainerRecord&&) -> quillmere::Status { return {}; });
    refused = !scanned.has_value();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(length));
  state.counters["refused"] = refused ? 1 : 0;
  state.counters["MB"] = static_cast<double>(length) / 1e6;
  state.counters["peak_MB_above"] = static_cast<double>(peak_memory() - before) / 1e6;
}

// A record of group "g1" putting `operations` and then `value` under "k1", with its checksum.
std::vector<std::uint8_t> record_of_g1(std::vector<LocalOperation> operations,
                                       std::vector<std::uint8_t> value) {
  namespace layout = quillmere::local_container_format;
  operations.push_back(
      LocalOperation{LocalOperation::Put{LocalName::parse("k1").value(), std::move(value)}});
  const std::vector<std::uint8_t> payload =
      quillmere::local_codec::encode_group("g1", operations).value();
  std::vector<std::uint8_t> record(layout::kRecordHeaderBytes);
  std::copy(layout::kGroupTag.begin(), layout::kGroupTag.end(), record.begin());
  layout::write_u64(record.data() + layout::kLengthOffset, payload.size());
  layout::write_u32(record.data() + layout::kCrcOffset, quillmere::container_crc32(payload));
  record.insert(record.end(), payload.begin(), payload.end());
  return record;
}

// A container holding group "g1", then a torn append whose header a lost block took (16 zeros)
// and whose value, which ends the file, is `levels` nested images of "g1", a group recovery
// accepts: each a record putting `puts - 1` one-byte values and then the next image in. Every
// image ends the file and is intact.
void BM_ScanOfNestedImages(benchmark::State& state) {
  const auto levels = static_cast<std::size_t>(state.range(0));
  const auto puts = static_cast<std::size_t>(state.range(1));
  ScratchFolder folder;
  const fs::path root = folder.path() / "db";
  std::vector<std::uint8_t> file = container_of_one_group(root);
  file.resize(file.size() + quillmere::local_container_format::kRecordHeaderBytes, 0);
  std::vector<LocalOperation> fillers;
  for (std::size_t i = 1; i < puts; ++i) {
    std::string name("p");
    name.append(std::to_string(i));
    fillers.push_back(LocalOperation{LocalOperation::Put{LocalName::parse(name).value(), {1}}});
  }
  std::vector<std::uint8_t> value{7};
  for (std::size_t level = 0; level < levels; ++level) value = record_of_g1(fillers, value);
  file.insert(file.end(), value.begin(), value.end());
  time_scan(state, root, std::move(file));
}

// A container holding group "g1", then a torn append whose header a lost block took and whose
// value, `mib` MiB that end the file, is made in every MiB the search reads at a time of nested
// images of "g1" (group `accepted` ? "g1" : "g9"), each 36 bytes: a header whose payload runs to
// the end of the file with its checksum, then one put whose value skips the images nested in it.
// All of them then share one run of 13-byte puts that breaks only at the end of that MiB, so a
// framing test that walked each image's operations as far as its read goes walked the whole MiB
// for every image. Counter: `images`, beside the scan's own.
void BM_ScanOfNestedImagesFramedToTheirMiB(benchmark::State& state) {
  namespace layout = quillmere::local_container_format;
  constexpr std::uint64_t kImage = 36;
  constexpr std::uint64_t kOperation = 13;
  constexpr std::uint64_t kImagesPerMiB = 20'000;
  const std::uint64_t mib = static_cast<std::uint64_t>(state.range(0));
  const char identifier = state.range(1) != 0 ? '1' : '9';
  ScratchFolder folder;
  const fs::path root = folder.path() / "db";
  std::vector<std::uint8_t> file = container_of_one_group(root);
  const std::uint64_t search_from = file.size() + 1;  // the damaged record's second byte
  file.resize(file.size() + layout::kRecordHeaderBytes, 0);
  const std::uint64_t file_bytes = search_from + mib * layout::kChunkBytes;
  file.resize(file_bytes, 'x');
  std::vector<std::uint64_t> images;
  for (std::uint64_t from = search_from; from < file_bytes; from += layout::kChunkBytes) {
    // The first MiB starts inside the lost header: its images start after it.
    const std::uint64_t first = std::max(from, search_from + layout::kRecordHeaderBytes);
    const std::uint64_t run = first + kImagesPerMiB * kImage;
    const std::uint64_t end = std::min(from + layout::kChunkBytes, file_bytes);
    std::uint64_t at = run;
    for (; at + 2 * kOperation <= end; at += kOperation) {
      file[at] = layout::kPutKind;
      layout::write_u16(file.data() + at + 1, 1);
      layout::write_u64(file.data() + at + 3, 1);
      file[at + 11] = 'b';
    }
    file[at] = 9;  // no operation kind: every walk over the run breaks here
    for (std::uint64_t image = first; image < run; image += kImage) {
      std::uint8_t* bytes = file.data() + image;
      std::copy(layout::kGroupTag.begin(), layout::kGroupTag.end(), bytes);
      const std::uint64_t payload = file_bytes - image - layout::kRecordHeaderBytes;
      layout::write_u64(bytes + layout::kLengthOffset, payload);
      layout::write_u16(bytes + 16, 2);
      layout::write_u32(bytes + 18, static_cast<std::uint32_t>((payload - 8) / 12));
      bytes[22] = 'g', bytes[23] = static_cast<std::uint8_t>(identifier);
      bytes[24] = layout::kPutKind;
      layout::write_u16(bytes + 25, 1);
      layout::write_u64(bytes + 27, run - (image + kImage));
      bytes[35] = 'a';
      images.push_back(image);
    }
  }
  // Each image's checksum covers the images nested in it, so they are summed from the last one
  // back, each from the sum of the bytes after the next one's header.
  std::uint32_t after_next = 0;
  for (std::size_t i = images.size(); i-- > 0;) {
    const std::uint64_t payload = images[i] + layout::kRecordHeaderBytes;
    const std::uint64_t next = i + 1 < images.size() ? images[i + 1] + layout::kRecordHeaderBytes
                                                     : file_bytes;
    std::uint32_t crc = quillmere::container_crc32(
        std::span(file).subspan(payload, next - payload));
    if (next < file_bytes) {
      crc = static_cast<std::uint32_t>(
          ::crc32_combine64(crc, after_next, static_cast<z_off64_t>(file_bytes - next)));
    }
    layout::write_u32(file.data() + images[i] + layout::kCrcOffset, crc);
    after_next = crc;
  }
  state.counters["images"] = static_cast<double>(images.size());
  time_scan(state, root, std::move(file));
}

// A container holding group "g1", then a torn append whose header a lost block took and whose
// value is a record header every 16 bytes, each reaching the end of the file, none intact.
void BM_ScanOfLengthTags(benchmark::State& state) {
  namespace layout = quillmere::local_container_format;
  const std::uint64_t file_bytes = static_cast<std::uint64_t>(state.range(0)) << 20;
  ScratchFolder folder;
  const fs::path root = folder.path() / "db";
  std::vector<std::uint8_t> file = container_of_one_group(root);
  file.resize(file.size() + layout::kRecordHeaderBytes, 0);
  for (std::uint64_t at = file.size(); at + layout::kRecordHeaderBytes <= file_bytes; at += 16) {
    file.resize(at + layout::kRecordHeaderBytes);
    std::copy(layout::kGroupTag.begin(), layout::kGroupTag.end(), file.begin() + at);
    layout::write_u64(file.data() + at + layout::kLengthOffset,
                      file_bytes - at - layout::kRecordHeaderBytes);
    layout::write_u32(file.data() + at + layout::kCrcOffset, 0xdeadbeef);
  }
  file.resize(file_bytes, 'x');
  time_scan(state, root, std::move(file));
}

}  // namespace

BENCHMARK(BM_DataSyncBySpace)->ArgName("record_bytes")->Arg(4 << 10)->Arg(16 << 10)->Arg(32 << 10)->Arg(64 << 10)->Arg(128 << 10)
    ->Arg(256 << 10)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_GroupChecksums)->ArgName("puts")->Arg(16)->Arg(256);
// Each storage case runs right beside its plain loop, so both see the same disk.
BENCHMARK(BM_LocalStorageCommit)->ArgName("puts")->Arg(1)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_PlainWriteFdatasync)->ArgName("puts")->Arg(1)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_LocalStorageCommit)->ArgName("puts")->Arg(16)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_PlainWriteFdatasync)->ArgName("puts")->Arg(16)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_LocalStorageCommit)->ArgName("puts")->Arg(256)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_PlainWriteFdatasync)->ArgName("puts")->Arg(256)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_LocalStorageBesidePlain)->ArgName("puts")->Arg(1)->Arg(16)->Arg(256)->UseManualTime()
    ->MinTime(3.0);
BENCHMARK(BM_OpenCuttingATornTailOfRecordShapes)->ArgNames({"MiB", "header_lost"})
    ->ArgsProduct({{4, 64, 256}, {0, 1}})->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanOfATornTailOfRecordShapes)->ArgNames({"MiB", "header_lost"})
    ->ArgsProduct({{4, 64, 256}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanOfNestedImages)->ArgNames({"levels", "puts"})
    ->ArgsProduct({{1024, 4095}, {1, 8, 64}})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanOfNestedImagesFramedToTheirMiB)->ArgNames({"MiB", "accepted"})
    ->ArgsProduct({{1, 4, 16}, {1, 0}})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanOfLengthTags)->ArgName("MiB")->Arg(4)->Arg(16)->Arg(64)->Iterations(1)
    ->Unit(benchmark::kMillisecond);
