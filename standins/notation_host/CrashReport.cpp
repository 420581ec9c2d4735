/*
 * Installs a handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT. Running on an alternate
 * stack, it writes a crash summary to standard error using raw writes and fixed buffers, then lets
 * the signal kill the process with its default action. The say helpers format text and hex or
 * decimal numbers without allocating, and sayMappingOf scans /proc/self/maps byte by byte for the
 * range that holds an address. installCrashReport must run before a crash: it loads the backtrace
 * library and sets up the alternate stack before registering the handler.
 */
#include "CrashReport.h"
#include <csignal>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace notation_host
{
namespace
{
// Only async-signal-safe calls from here on: write, open, read, close, getpid, gettid, and the
// backtrace functions once their library has been loaded outside the handler.
void say (const char* text)
{
    for (auto n = std::strlen (text); n > 0;)
    {
        const auto w = ::write (STDERR_FILENO, text, n);
        if (w <= 0)
            return;
        text += w;
        n -= (size_t) w;
    }
}

void sayHex (std::uintptr_t value)
{
    // Room for "0x", two hex digits per byte and the terminator. The loop stops at i > 2 to keep
    // the first two cells for the prefix; for example, 31 becomes "0x1f".
    char digits[2 + 2 * sizeof value + 1];
    int i = (int) sizeof digits - 1;
    digits[i] = 0;
    do
    {
        digits[--i] = "0123456789abcdef"[value & 15];
        value >>= 4;
    } while (value != 0 && i > 2);
    digits[--i] = 'x';
    digits[--i] = '0';
    say (digits + i);
}

void sayDecimal (std::uintptr_t value)
{
    // Three digits per byte are always enough: 2^64 has 20 decimal digits and the buffer holds 24.
    char digits[3 * sizeof value + 1];
    int i = (int) sizeof digits - 1;
    digits[i] = 0;
    do
    {
        digits[--i] = (char) ('0' + value % 10);
        value /= 10;
    } while (value != 0 && i > 0);
    say (digits + i);
}

// Reads lowercase hex digits and leaves p on the first other character; for example, "7f00-7f10
// ..." stops at the '-'.
std::uintptr_t hexAt (const char*& p)
{
    std::uintptr_t v = 0;
    for (;; ++p)
    {
        const char c = *p;
        if (c >= '0' && c <= '9')
            v = v * 16 + (std::uintptr_t) (c - '0');
        else if (c >= 'a' && c <= 'f')
            v = v * 16 + (std::uintptr_t) (c - 'a' + 10);
        else
            return v;
    }
}

// The line of /proc/self/maps whose range holds address, read a line at a time.
void sayMappingOf (std::uintptr_t address)
{
    const int fd = ::open ("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return say ("  (maps unreadable)\n");
    char line[512];
    size_t used = 0;
    bool found = false;
    for (;;)
    {
        char c;
        // Reads one byte at a time so the handler needs no buffered stream.
        if (::read (fd, &c, 1) != 1)
            break;
        if (c != '\n')
        {
            // Lines longer than the buffer are cut, but the address range at their start is still
            // parsed.
            if (used < sizeof line - 1)
                line[used++] = c;
            continue;
        }
        line[used] = 0;
        used = 0;
        const char* p = line;
        const auto from = hexAt (p);
        if (*p++ != '-')
            continue;
        const auto to = hexAt (p);
        // The range end in the maps file is exclusive.
        if (address >= from && address < to)
        {
            say ("  mapped: ");
            say (line);
            say ("\n");
            found = true;
            break;
        }
    }
    ::close (fd);
    if (! found)
        say ("  mapped: nowhere (unmapped)\n");
}

void onCrash (int sig, siginfo_t* info, void* context)
{
    // The kernel refuses names past 15 bytes, such as JUCE's, and a thread so named keeps the
    // process's name: its id tells it apart.
    char name[17] = {};
    // PR_GET_NAME writes at most 16 bytes including the terminator; the zeroed buffer keeps the
    // result terminated.
    prctl (PR_GET_NAME, name, 0, 0, 0);
    const auto tid = ::gettid();
    say ("[host] crashed: signal ");
    sayDecimal ((std::uintptr_t) sig);
    say (" (SIG");
    if (const char* abbrev = sigabbrev_np (sig))
        say (abbrev);
    say (") in thread ");
    sayDecimal ((std::uintptr_t) tid);
    // On Linux, the main thread's id equals the process id.
    say (tid == ::getpid() ? " (the main thread)" : " (not the main thread)");
    say (" named '");
    say (name);
    say ("', fault address ");
    sayHex ((std::uintptr_t) info->si_addr);
    say ("\n");
    sayMappingOf ((std::uintptr_t) info->si_addr);
   #if defined(__x86_64__)
    // On x86-64, the program counter is read from the saved register context so that the code's
    // mapping can be reported as well.
    const auto pc = (std::uintptr_t) static_cast<ucontext_t*> (context)->uc_mcontext.gregs[REG_RIP];
    say ("  instruction at ");
    sayHex (pc);
    say ("\n");
    sayMappingOf (pc);
   #else
    (void) context;
   #endif
    void* frames[64];
    const int n = backtrace (frames, 64);
    backtrace_symbols_fd (frames, n, STDERR_FILENO);

    // While the handler runs the signal is blocked, so raise only marks it pending. Once the
    // handler returns, the signal is delivered with its default action, and the process ends as it
    // would without the handler.
    signal (sig, SIG_DFL);
    raise (sig);
}
} // namespace

void installCrashReport()
{
   #if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return; // the sanitizer's own report says more
   #endif
    // Loads the unwinder now: its first use allocates.
    void* warm[2];
    // Called once here because the library's first use allocates, which is not allowed inside the
    // handler.
    backtrace (warm, 2);

    // A static 64 KiB stack, so that a stack overflow can still be reported.
    static char altStack[64 * 1024];
    stack_t ss {};
    ss.ss_sp = altStack;
    ss.ss_size = sizeof altStack;
    sigaltstack (&ss, nullptr);

    struct sigaction sa {};
    sa.sa_sigaction = onCrash;
    // SA_RESETHAND restores the default action on entry, so a second crash inside the handler ends
    // the process directly.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset (&sa.sa_mask);
    for (int sig : { SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT })
        sigaction (sig, &sa, nullptr);
}
} // namespace notation_host
