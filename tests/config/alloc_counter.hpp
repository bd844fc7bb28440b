// Heap allocations made by this test executable so far (it replaces the global operator new).
#pragma once

long allocations_so_far() noexcept;
