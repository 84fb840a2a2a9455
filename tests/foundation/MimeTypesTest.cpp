/*
 * Checks the lookup from a file extension to a content type, and the image tests for extensions
 * and paths. A known extension returns true with its type. An unknown one returns false but still
 * fills in a type, "application/" followed by the extension in lower case, so callers get a usable
 * string either way.
 */
#include "foundation/MimeTypes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(MimeTypesTest, TableGivesTheContentTypeOfEveryExtension) {
    struct Case {
        const char* extension;
        bool known;
        const char* contentType;
    };
    // Letter case is ignored in matching, so "PnG" is known. Text with a comma counts as one
    // unknown extension even where its parts are known, as in "HTM,HTML".
    const Case cases[] = {
        {"jpg", true, "image/jpeg"},
        {"JPEG", true, "image/jpeg"},
        {"gif", true, "image/gif"},
        {"PnG", true, "image/png"},
        {"h264", true, "video/H264"},
        {"flv", true, "video/x-flv"},
        {"mp4", true, "video/mp4"},
        {"aac", true, "audio/aac"},
        {"txt", true, "text/plain"},
        {"mfd", true, "text/xml"},
        {"gz", true, "application/gzip"},
        {"tar", true, "application/x-tar"},
        {"js", true, "application/javascript"},
        {"htm", true, "text/html"},
        {"html", true, "text/html"},
        {"css", true, "text/css"},
        {"swf", true, "application/x-shockwave-flash"},
        {"exe", true, "application/vnd.microsoft.portable-executable"},
        // An entry matches on its whole length only.
        {"jp", false, "application/jp"},
        {"jpgx", false, "application/jpgx"},
        {"pg,jpeg", false, "application/pg,jpeg"},
        {"HTM,HTML", false, "application/htm,html"},
        {"XYZ", false, "application/xyz"},
        {"bin", false, "application/bin"},
        {"BIN", false, "application/bin"},
        {"Html5", false, "application/html5"},
        {"JPEGJPEG", false, "application/jpegjpeg"},
        {"Some-Long.Extension", false, "application/some-long.extension"},
        {"", false, "application/"},
    };
    for (const Case& c : cases) {
        // The old text shows that the output is replaced, not appended to, also when the result is
        // false.
        std::string contentType = "stale";
        EXPECT_EQ(GetMimeTypeByExtension(c.extension, std::strlen(c.extension), contentType), c.known)
            << c.extension;
        EXPECT_EQ(contentType, c.contentType) << c.extension;
    }
    std::string contentType;
    EXPECT_TRUE(GetMimeTypeByExtension("jpgx", 3, contentType));  // only the given length counts
    EXPECT_EQ(contentType, "image/jpeg");
    EXPECT_FALSE(GetMimeTypeByExtension(nullptr, 3, contentType));  // no text: no extension
    EXPECT_EQ(contentType, "application/");
}

TEST(MimeTypesTest, ImageExtensionsAndFiles) {
    EXPECT_TRUE(IsImageExtension("jpeg", 4));
    EXPECT_TRUE(IsImageExtension("GIF", 3));
    EXPECT_FALSE(IsImageExtension("flv", 3));
    EXPECT_FALSE(IsImageExtension("image", 5));  // unknown: "application/image"

    struct Case {
        const char16_t* path;
        bool image;
    };
    // The extension comes from the last path component, so the dot in "dir.png/file" does not
    // count, and both slash and backslash paths work. A dot with nothing after it gives no image,
    // and neither does an extension with a letter outside ASCII.
    const Case cases[] = {
        {u"shots/frame.PNG", true}, {u"a\\b.jpg", true},     {u"clip.flv", false},
        {u"noextension", false},    {u"dir.png/file", false}, {u"trailing.", false},
        {u"photo.jp\u00e9g", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsImageFile(c.path), c.image);
}
