#pragma once

// Screen readers and other assistive tools walk the application's windows; Qt leaves its popup
// windows out of that list, so an open context menu could not be found or read there. Once
// installed (before the first accessibility query, early in start-up), the application's
// accessible object lists every visible popup menu after its windows.
namespace PopupAccessibility {

void install();

} // namespace PopupAccessibility
