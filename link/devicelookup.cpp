/*
 * Holds one process-wide recursive mutex, created on first use, for each DeviceLookup's lifetime.
 */
#include "devicelookup.h"

namespace quillmar {

namespace {

std::recursive_mutex &LookupLock()
{
    static std::recursive_mutex lock;
    return lock;
}

} // namespace

DeviceLookup::DeviceLookup() : m_hold(LookupLock()) {}

DeviceLookup::~DeviceLookup() = default;

} // namespace quillmar
