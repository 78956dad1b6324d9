// contents_view.h - one archive's members in a window of their own.
//
// open_contents_view() reads the archive's listing as a job (progress
// window, Cancel), then opens a window with the members' names, kinds,
// sizes (as restored) and dates. Typing in the filter field above the list
// keeps only the members whose name contains the text, in any case. From
// there the user extracts the whole archive (as a drop on EXPAND does) or
// the selected members (a directory with its contents) next to the
// archive, never over what is there; and tests the archive, which reports
// it intact or lists what is damaged.
//
// A damaged archive opens with the members read before the damage, and
// the failure box says what stopped the listing.
//
// With QKPACK_DEBUG set, each refill of the list is logged as
// "[shell] contents: <shown> of <total>|<name>|<name>...", since a list
// cannot be read back from the X server.
#pragma once

#include <string>

// Reads `archive` (known to be one of ours) and opens its contents view.
// Does nothing while a job is pending.
void open_contents_view(const std::string& archive);

// The main window's "Look inside…" button at the given place: it asks for
// an archive and opens its contents view.
void add_look_inside_button(int x, int y, int w, int h);

// Whether the member `name` passes the filter `filter`: it contains the
// text, letters compared without case (ASCII); an empty filter passes all.
bool passes_filter(const std::string& name, const std::string& filter);
