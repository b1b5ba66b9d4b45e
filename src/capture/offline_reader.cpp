#include "capture/offline_reader.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint32_t magic_microseconds = 0xa1b2c3d4;
constexpr size_t file_header_size = 24;
constexpr size_t record_header_size = 16;
// The largest captured length read here; a larger one (libpcap takes up to
// 256 KiB for most link types, more for a few) is libpcap's to judge.
constexpr uint32_t largest_plain_record = 262144;
// Link types whose records libpcap rewrites after reading them.
constexpr uint32_t linktype_usb_linux = 189;
constexpr uint32_t linktype_usb_linux_mmapped = 220;
constexpr uintptr_t page_size = 4096;

static_assert(offline_window_size >= record_header_size + largest_plain_record + 4096,
              "a window holds the largest record wherever it starts in a page");

// A file that shrinks under its mapping faults on the pages it lost. The
// handler puts zero pages in the window's place and notes the loss, which
// the reader looks at before it hands a record on; libpcap then reads that
// record from the file as it is now. A fault anywhere else is not ours: the
// action that was there before takes it, on the access's second try.
std::atomic<const uint8_t *> guarded_start{nullptr};
std::atomic<size_t> guarded_length{0};
volatile sig_atomic_t window_lost = 0;
struct sigaction previous_bus_action;
bool bus_handler_installed = false;

void on_bus_error(int, siginfo_t *info, void *)
{
    const uint8_t *start = guarded_start.load();
    const size_t length = guarded_length.load();
    const auto *at = static_cast<const uint8_t *>(info->si_addr);
    if (start && at >= start && at < start + length &&
        mmap(const_cast<uint8_t *>(start), length, PROT_READ,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
        window_lost = 1;
        return;
    }
    sigaction(SIGBUS, &previous_bus_action, nullptr);
}

void install_bus_handler()
{
    if (bus_handler_installed)
        return;
    struct sigaction action {};
    action.sa_sigaction = on_bus_error;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO;
    if (sigaction(SIGBUS, &action, &previous_bus_action) == 0)
        bus_handler_installed = true;
}

uint32_t load32(const uint8_t *p)
{
    uint32_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

} // namespace

offline_reader::~offline_reader()
{
    unmap_window();
}

bool offline_reader::attach(FILE *stream_to_read)
{
    const int descriptor = fileno(stream_to_read);
    struct stat info;
    if (descriptor < 0 || fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    const off_t start = lseek(descriptor, 0, SEEK_CUR);
    if (start < 0)
        return false;
    uint8_t header[file_header_size];
    if (pread(descriptor, header, sizeof header, start) != static_cast<ssize_t>(sizeof header))
        return false;
    const uint32_t link_type = load32(header + 20) & 0x03FFFFFF;
    if (load32(header) != magic_microseconds || header[4] != 2 || header[5] != 0 ||
        header[6] != 4 || header[7] != 0 || link_type == linktype_usb_linux ||
        link_type == linktype_usb_linux_mmapped)
        return false;
    stream = stream_to_read;
    fd = descriptor;
    offset = start + static_cast<off_t>(file_header_size);
    file_size = info.st_size;
    return true;
}

bool offline_reader::start(pcap_t *opened, const bpf_program *filter)
{
    if (!stream || pcap_file(opened) != stream || pcap_is_swapped(opened) ||
        pcap_major_version(opened) != 2 || pcap_minor_version(opened) != 4 ||
        pcap_snapshot(opened) <= 0)
        return false;
    install_bus_handler();
    handle = opened;
    program = filter;
    const uint32_t snapshot = static_cast<uint32_t>(pcap_snapshot(opened));
    largest_record = snapshot < largest_plain_record ? snapshot : largest_plain_record;
    return true;
}

void offline_reader::close()
{
    unmap_window();
    handle = nullptr;
    stream = nullptr;
    fd = -1;
}

void offline_reader::unmap_window()
{
    if (!window)
        return;
    guarded_start.store(nullptr);
    guarded_length.store(0);
    munmap(const_cast<uint8_t *>(window), window_length);
    window = nullptr;
    window_length = 0;
    window_lost = 0;
}

// Maps the window that holds at least needed bytes from at; false when the
// file (as long as it is now) has fewer.
bool offline_reader::map_window(int64_t at, size_t needed)
{
    unmap_window();
    struct stat info;
    if (fstat(fd, &info) != 0)
        return false;
    file_size = info.st_size;
    const int64_t page = sysconf(_SC_PAGESIZE);
    const int64_t start = at - at % (page > 0 ? page : 4096);
    if (file_size - at < static_cast<int64_t>(needed))
        return false;
    const int64_t rest = file_size - start;
    const size_t length =
        rest < static_cast<int64_t>(offline_window_size) ? static_cast<size_t>(rest)
                                                          : offline_window_size;
    void *mapped = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, start);
    if (mapped == MAP_FAILED)
        return false;
    window = static_cast<const uint8_t *>(mapped);
    window_start = start;
    window_length = length;
    guarded_length.store(length);
    guarded_start.store(window);
    return true;
}

// One record as libpcap reads it from offset on (it skips those its filter
// refuses); this reader goes on where libpcap stopped.
int offline_reader::next_by_libpcap(pcap_pkthdr **header, const u_char **bytes)
{
    unmap_window();
    if (std::fseek(stream, static_cast<long>(offset), SEEK_SET) != 0) {
        // Nothing to go on from: libpcap reads the rest on its own.
        pcap_t *reading_handle = handle;
        handle = nullptr;
        return pcap_next_ex(reading_handle, header, bytes);
    }
    const int result = pcap_next_ex(handle, header, bytes);
    const long now = std::ftell(stream);
    if (now >= 0)
        offset = now;
    return result;
}

int offline_reader::next(pcap_pkthdr **header, const u_char **bytes)
{
    for (;;) {
        const int64_t in_window = offset - window_start;
        if (!window || in_window + static_cast<int64_t>(record_header_size) >
                           static_cast<int64_t>(window_length)) {
            if (!map_window(offset, record_header_size))
                return next_by_libpcap(header, bytes);
            continue;
        }
        const uint8_t *at = window + in_window;
        const uint32_t caplen = load32(at + 8);
        if (caplen > largest_record)
            return next_by_libpcap(header, bytes);
        const size_t whole = record_header_size + caplen;
        if (static_cast<size_t>(in_window) + whole > window_length) {
            if (!map_window(offset, whole))
                return next_by_libpcap(header, bytes);
            continue;
        }
        // Every page of the record is read once here, so that a file cut
        // short under the window is seen before the record goes on.
        // (The header's page is read already.)
        const uintptr_t last = reinterpret_cast<uintptr_t>(at) + whole - 1;
        for (uintptr_t p = (reinterpret_cast<uintptr_t>(at) | (page_size - 1)) + 1; p <= last;
             p += page_size)
            (void)*reinterpret_cast<const volatile uint8_t *>(p);
        if (window_lost)
            return next_by_libpcap(header, bytes);
        record.ts.tv_sec = static_cast<int32_t>(load32(at));
        record.ts.tv_usec = static_cast<int32_t>(load32(at + 4));
        record.caplen = caplen;
        record.len = load32(at + 12);
        offset += static_cast<int64_t>(whole);
        const uint8_t *data = at + record_header_size;
        if (program && !pcap_offline_filter(program, &record, data))
            continue;
        *header = &record;
        *bytes = data;
        return 1;
    }
}
