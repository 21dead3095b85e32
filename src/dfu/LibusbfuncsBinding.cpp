// Libusbfuncs: the libusb binding, loaded at run time, and each call's stable use of its
// slot table. See Libusbfuncs.h for the contract of each call.
#include "LibusbfuncsInternal.h"
#include "LibusbfuncsTestSeam.h"

#include "Platform.h"

#include <array>
#include <mutex>
#include <vector>

#define TOLVANE_LIBUSB_SLOT_NAME(name) "libusb_" #name,
const char *const kLibusbSlotNames[kLibusbSlotCount] = {TOLVANE_LIBUSB_SLOTS(TOLVANE_LIBUSB_SLOT_NAME)};
#undef TOLVANE_LIBUSB_SLOT_NAME

namespace {

// The slots as an array of untyped pointers, in table order, so that they can be
// resolved and checked in one loop.
std::array<void **, kLibusbSlotCount> SlotAddresses(LibusbSlots &s)
{
#define TOLVANE_LIBUSB_SLOT_ADDRESS(name) reinterpret_cast<void **>(&s.name),
    return {TOLVANE_LIBUSB_SLOTS(TOLVANE_LIBUSB_SLOT_ADDRESS)};
#undef TOLVANE_LIBUSB_SLOT_ADDRESS
}

// ---- binding state ----------------------------------------------------------------------
//
// The slots are read by the presence probe on the GUI thread and by device operations on
// worker threads while the GUI thread may unload. Every user takes a copy of the table
// under the lock and registers itself as a call in flight (SlotUse).
//
// The binding holds one reference on libusb's default context for as long as it holds
// the library. Every operation and every probe still takes and gives back its own, but
// none of them is then ever the last: without this, the window's 100 ms probe, whenever
// no operation ran beside it, made libusb build its context (its event thread, its udev
// monitor) and tear it down again on every tick.

// A library the binding holds, with the entry point that gives its reference back.
struct HeldLibrary {
    void *module = nullptr;
    decltype(&::libusb_exit) exit = nullptr;   // null: no reference taken
};

std::mutex bindingLock;
HeldLibrary library;                       // as LoadLibusb left it
LibusbSlots currentSlots;                  // the table new calls copy
int callsInFlight = 0;
std::vector<HeldLibrary> librariesToFree;  // unloaded while calls were in flight

// Gives the reference back, then frees the library. Never under the lock: libusb's exit
// joins its event thread.
void Free(const HeldLibrary &held)
{
    if (held.exit)
        held.exit(nullptr);
    platform::FreeLibrary(held.module);
}

// A library that is no longer the current one: freed at once when no call is in flight
// (returned, for the caller to free outside the lock), by the last call out otherwise.
std::vector<HeldLibrary> ReleaseLibraryLocked(const HeldLibrary &held)
{
    if (!held.module)
        return {};
    if (callsInFlight == 0)
        return {held};
    librariesToFree.push_back(held);
    return {};
}

}  // namespace

namespace dfu_detail {

SlotUse::SlotUse()
{
    std::lock_guard<std::mutex> guard(bindingLock);
    slots_ = currentSlots;
    ++callsInFlight;
}

SlotUse::~SlotUse()
{
    std::vector<HeldLibrary> toFree;
    {
        std::lock_guard<std::mutex> guard(bindingLock);
        if (--callsInFlight == 0)
            toFree.swap(librariesToFree);
    }
    for (const HeldLibrary &held : toFree)
        Free(held);
}

}  // namespace dfu_detail

// ---- the binding --------------------------------------------------------------------------

bool LibusbSlots::Complete() const
{
    LibusbSlots copy = *this;
    for (void **slot : SlotAddresses(copy))
        if (!*slot)
            return false;
    return true;
}

int LoadLibusbModule(void *module)
{
    LibusbSlots resolved;
    if (module) {
        auto addresses = SlotAddresses(resolved);
        for (std::size_t i = 0; i < addresses.size(); ++i)
            *addresses[i] = platform::GetProcAddress(module, kLibusbSlotNames[i]);
        // A library without one of the names is refused as a whole, so that no
        // operation can ever reach a missing entry.
        if (!resolved.Complete()) {
            platform::FreeLibrary(module);
            module = nullptr;
        }
    }
    // A refused load changes nothing: a library loaded before stays loaded, its table
    // in use and its handle held, so that UnloadLibusb still frees it.
    if (!module)
        return 0;
    // The binding's own reference (see above). A library whose init fails is still
    // taken: its operations then fail at their own init, as they would have.
    HeldLibrary held{module, resolved.init(nullptr) == 0 ? resolved.exit : nullptr};
    std::vector<HeldLibrary> toFree;
    {
        std::lock_guard<std::mutex> guard(bindingLock);
        const HeldLibrary previous = library;
        library = held;
        currentSlots = resolved;
        // The table now points into the new library; the old one may go.
        toFree = ReleaseLibraryLocked(previous);
    }
    for (const HeldLibrary &old : toFree)
        Free(old);
    return 1;
}

int LoadLibusb(const std::string &path)
{
    return LoadLibusbModule(platform::LoadLibrary(path));
}

void UnloadLibusb()
{
    std::vector<HeldLibrary> toFree;
    {
        std::lock_guard<std::mutex> guard(bindingLock);
        if (!library.module)
            return;
        currentSlots = LibusbSlots{};
        toFree = ReleaseLibraryLocked(library);
        library = HeldLibrary{};
    }
    for (const HeldLibrary &held : toFree)
        Free(held);
}

bool LibusbLoaded()
{
    std::lock_guard<std::mutex> guard(bindingLock);
    return library.module != nullptr;
}

LibusbSlots GetLibusbSlots()
{
    std::lock_guard<std::mutex> guard(bindingLock);
    return currentSlots;
}

void SetLibusbSlots(const LibusbSlots &slots)
{
    std::lock_guard<std::mutex> guard(bindingLock);
    currentSlots = slots;
}
