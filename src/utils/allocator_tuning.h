#pragma once

// Lets the C allocator keep freed memory for reuse instead of handing it back to the system
// after every network buffer: a download allocates and frees a buffer per received chunk, and
// returning that memory each time costs a page fault per page when it is taken again.
// Process-wide; call once from main().
void tuneAllocatorForStreaming();
