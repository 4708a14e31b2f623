#include "sysinfo/app_bundles.h"

#include "sysinfo/json_scan.h"

namespace kestrune::sysinfo {
namespace {

std::string decodeEntities(std::string_view text) {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''},
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&') {
            for (const auto& [entity, c] : kEntities) {
                if (text.substr(i, entity.size()) == entity) {
                    out += c;
                    i += entity.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) {
            out += text[i++];
        }
    }
    return out;
}

// The value of attribute `name` inside the tag that starts at `tag`.
std::string attribute(std::string_view xml, std::size_t tag, std::string_view name) {
    const std::size_t close = xml.find('>', tag);
    const std::string_view element = xml.substr(tag, close == std::string_view::npos ? xml.size() - tag : close - tag);
    for (std::size_t at = element.find(name); at != std::string_view::npos; at = element.find(name, at + 1)) {
        // A whole attribute name: preceded by white space, followed by "=".
        if (at == 0 || (element[at - 1] != ' ' && element[at - 1] != '\t' && element[at - 1] != '\n')) {
            continue;
        }
        std::size_t p = at + name.size();
        while (p < element.size() && (element[p] == ' ' || element[p] == '\t')) {
            ++p;
        }
        if (p >= element.size() || element[p] != '=') {
            continue;
        }
        ++p;
        while (p < element.size() && (element[p] == ' ' || element[p] == '\t')) {
            ++p;
        }
        if (p >= element.size() || (element[p] != '"' && element[p] != '\'')) {
            continue;
        }
        const char quote = element[p];
        const std::size_t end = element.find(quote, p + 1);
        if (end == std::string_view::npos) {
            return {};
        }
        return decodeEntities(element.substr(p + 1, end - p - 1));
    }
    return {};
}

// The text of the first element `name` at or after `from` that carries no
// attribute (so no translated variant), up to `limit`.
std::string elementText(std::string_view xml, std::string_view name, std::size_t from, std::size_t limit) {
    const std::string open = "<" + std::string(name) + ">";
    const std::string close = "</" + std::string(name) + ">";
    const std::size_t start = xml.find(open, from);
    if (start == std::string_view::npos || start >= limit) {
        return {};
    }
    const std::size_t textStart = start + open.size();
    const std::size_t end = xml.find(close, textStart);
    if (end == std::string_view::npos) {
        return {};
    }
    return decodeEntities(trimSpace(xml.substr(textStart, end - textStart)));
}

// Position of the tag `<name` followed by a blank, "/" or ">".
std::size_t findTag(std::string_view xml, std::string_view name, std::size_t from = 0) {
    const std::string open = "<" + std::string(name);
    for (std::size_t at = xml.find(open, from); at != std::string_view::npos; at = xml.find(open, at + 1)) {
        const std::size_t next = at + open.size();
        if (next < xml.size() &&
            (xml[next] == ' ' || xml[next] == '\t' || xml[next] == '\n' || xml[next] == '>' || xml[next] == '/')) {
            return at;
        }
    }
    return std::string_view::npos;
}

std::string unquote(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        return std::string(value.substr(1, value.size() - 2));
    }
    return std::string(value);
}

} // namespace

BundleInfo parseAppStream(std::string_view xml) {
    BundleInfo info;
    if (const std::size_t release = findTag(xml, "release"); release != std::string_view::npos) {
        info.version = attribute(xml, release, "version");
    }
    info.publisher = elementText(xml, "developer_name", 0, xml.size());
    if (info.publisher.empty()) {
        if (const std::size_t developer = findTag(xml, "developer"); developer != std::string_view::npos) {
            const std::size_t end = xml.find("</developer>", developer);
            info.publisher = elementText(xml, "name", developer, end == std::string_view::npos ? xml.size() : end);
        }
    }
    return info;
}

BundleInfo parseSnapYaml(std::string_view yaml) {
    BundleInfo info;
    std::size_t pos = 0;
    while (pos < yaml.size()) {
        std::size_t end = yaml.find('\n', pos);
        if (end == std::string_view::npos) {
            end = yaml.size();
        }
        const std::string_view line = yaml.substr(pos, end - pos);
        pos = end + 1;
        // Indented lines belong to nested maps (an app's own "version" would
        // be one); only the top level describes the snap.
        if (line.rfind("version:", 0) == 0) {
            info.version = unquote(trimSpace(line.substr(8)));
            break;
        }
    }
    return info;
}

} // namespace kestrune::sysinfo
