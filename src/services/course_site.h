#pragma once

#include <QStringView>

// The one course site this program downloads from. Changing these two constants re-targets the
// whole program: the tag decides which path segments are course folders, the home address is the
// page the header opens.
namespace CourseSite {

// The site's domain in capital letters; a course folder segment ends with "-" and this tag.
inline constexpr QStringView tag = u"COURSESITE.EXAMPLE";

// The site's home page.
inline constexpr QStringView homeUrl = u"https://coursesite.example/";

} // namespace CourseSite
