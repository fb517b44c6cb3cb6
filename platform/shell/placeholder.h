#pragma once
// Launch placeholders: while the shell cold-launches an app it shows an
// image that a placeholder data source (a shell plug-in) gives for the
// app, until the app has drawn itself. The shell's plug-in host registers
// every plug-in that answers placeholderItemForContext:. Main thread only.

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/ui.h"

namespace platform::shell {

using runtime::Id;
using runtime::QFObject;

class WUISApplicationPlaceholderContent : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(WUISApplicationPlaceholderContent, QFObject)
    static std::shared_ptr<WUISApplicationPlaceholderContent> contentWithImage(const std::shared_ptr<ui::UIImage> &image);
    std::shared_ptr<ui::UIImage> image() const { return image_; }

  private:
    std::shared_ptr<ui::UIImage> image_;
};

class WUISApplicationPlaceholderItem : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(WUISApplicationPlaceholderItem, QFObject)
    std::shared_ptr<WUISApplicationPlaceholderContent> content() const { return content_; }
    void setContent(const std::shared_ptr<WUISApplicationPlaceholderContent> &c) { content_ = c; }

  private:
    std::shared_ptr<WUISApplicationPlaceholderContent> content_;
};

// What the shell tells a data source about the launch.
class WUISApplicationPlaceholderContext : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(WUISApplicationPlaceholderContext, QFObject)
    static std::shared_ptr<WUISApplicationPlaceholderContext> contextWithBundleIDResume(const std::string &bundleID,
                                                                                       bool resume);
    std::string bundleID() const { return bundleID_; }
    bool isResume() const { return resume_; }

  private:
    std::string bundleID_;
    bool resume_ = false;
};

// The data source protocol: supportedBundleIdentifiers (an array of
// strings) and placeholderItemForContext: (an item or null).
class WUISApplicationPlaceholderItemDataSource {
  public:
    virtual ~WUISApplicationPlaceholderItemDataSource() = default;
};

// The shell's data sources, asked in the order they were added.
class WUISApplicationPlaceholderHost : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(WUISApplicationPlaceholderHost, QFObject)
    static std::shared_ptr<WUISApplicationPlaceholderHost> sharedHost();
    // Adds an object answering placeholderItemForContext:; false otherwise.
    bool addDataSource(const Id &source);
    void removeAllDataSources() { sources_.clear(); }
    // The item the first source supporting the app gives for the launch, or null.
    std::shared_ptr<WUISApplicationPlaceholderItem> placeholderItemForLaunch(const std::string &bundleID, bool resume);

  private:
    std::vector<Id> sources_;
};

}  // namespace platform::shell
