/*
 * Places coordinates on a flat world map and draws the night side over it. A coordinate becomes a
 * point through one projection, which serves both the location dot and the day-night line, so the
 * two agree with the map image. The line is computed from the day of the year with its UTC
 * fraction, then filled towards the dark pole into a mask image that a repeating timer redraws.
 * The dot and an optional accessory view beside it are placed during layout and kept within the
 * map's bounds.
 */
#include "apps/clock/worldclock/world_map.h"

#include <cmath>
#include <ctime>

#include "apps/clock/shared/logging.h"
#include "apps/clock/shared/support.h"
#include "apps/clock/worldclock/colors.h"
#include "platform/complication/world_clock.h"
#include "platform/notify/center.h"

namespace apps {

using namespace platform::runtime::literals;
using platform::runtime::sendSuper;

namespace {

constexpr double kRadiansPerDegree = 0.017453292519943295;
constexpr double kDegreesPerRadian = 57.29577951308232;
// Added to a date to get Unix time, and subtracted to get back to the reference date.
constexpr double kSecondsFrom1970ToReference = 978307200.0;

const platform::log::Handle &mapLog() { return TTALogForCategory(TTALoggingCategoryCityClocksApp); }

}  // namespace

// Maps longitude evenly over the width and latitude over half the width, north at the top, with a
// small fixed offset. For a width of 360, latitude 0 and longitude 0 give (180.5, 91.5).
CGPoint TTAWorldMapPointForCoordinateInWidth(CGFloat w, double latitude, double longitude) {
    CGFloat x = static_cast<CGFloat>((longitude + 180) * w / 360) + 0.5f;
    const CGFloat half = w / 2;
    CGFloat y = static_cast<CGFloat>((90 - latitude) * half / 180) + 1.5f;
    // One wrap each way is enough for longitudes from -180 to 180: at width 360, longitude 180
    // gives 360.5, which becomes 0.5, the same column as longitude -180. Latitude is clamped
    // instead, so the south pole lands on the bottom edge.
    if (x < 0) x += w;
    y = std::min(std::max(y, 0.0f), half);
    if (x > w) x -= w;
    return {x, y};
}

CGPoint TTAWorldMapPointForCoordinate(const std::shared_ptr<UIView> &mapView, double latitude, double longitude) {
    // With no map view the width is 0 and the result is the point (0.5, 0).
    return TTAWorldMapPointForCoordinateInWidth(mapView ? mapView->bounds().size.width : 0, latitude, longitude);
}

// Counts from 1, in UTC, with the time of day as the fraction: midnight on 1 January is 1.0, and
// 16:00 on 1 June 2026 is 151 whole days plus 16/24, plus 1, about 152.67.
double TTAWorldMapDayOfYear(double date) {
    // Floor rather than a plain cast, so that times before 1970 also round down to the second they
    // fall in.
    const time_t unix = static_cast<time_t>(std::floor(date + kSecondsFrom1970ToReference));
    struct tm parts{};
    gmtime_r(&unix, &parts);
    struct tm newYear{};
    newYear.tm_year = parts.tm_year;
    newYear.tm_mday = 1;
    const double start = double(timegm(&newYear)) - kSecondsFrom1970ToReference;
    // Whole seconds since the year began, as a calendar difference.
    const double seconds = std::floor(date - start);
    return seconds / 86400 + 1;
}

// Gives the line between day and night as 361 points, one per degree of longitude, ordered from
// left to right across a map of the given width.
TTAWorldMapTerminator TTAWorldMapTerminatorForDay(double d, CGFloat width) {
    TTAWorldMapTerminator t;
    // The factor is 360/365, so one year is a full turn. Day 81 gives 365 × 360/365 = 360 degrees
    // and a declination of about 0; day 172 comes close to the maximum of 23.45.
    t.declination = 23.45 * std::sin((d + 284) * 0.9863013698630136 * kRadiansPerDegree);
    // The fraction of the day as degrees past noon UTC, 15 to the hour: day 152.67 is 16:00, so
    // (16 - 12) × 15 = 60, which puts the sun over longitude -60.
    t.hourAngle = ((d - std::floor(d)) * 24 - 12) * 15;
    const double tangent = std::tan(t.declination * kRadiansPerDegree);
    t.points.reserve(361);
    for (int lambda = -180; lambda <= 180; ++lambda) {
        // A declination of exactly 0 would divide by zero, so the line is then laid along latitude
        // 90. Otherwise, at the sun's own longitude a declination of 22 gives atan(-1 / tan 22) =
        // -68 degrees.
        double latitude = tangent == 0 ? 90
                                       : std::atan(-std::cos((t.hourAngle + lambda) * kRadiansPerDegree) / tangent) *
                                             kDegreesPerRadian;
        t.points.push_back(TTAWorldMapPointForCoordinateInWidth(width, latitude, lambda));
    }
    // Finds where x falls back to the left edge. At width 360 this is the last point, longitude
    // 180, at index 360; on narrow maps the half-point offset can push earlier points over as
    // well. Index 0 can't be a wrap, so it serves as "none".
    for (size_t k = 1; k < t.points.size(); ++k)
        if (t.points[k].x < t.points[k - 1].x) {
            t.wrapIndex = k;
            break;
        }
    if (t.wrapIndex) {
        // Moves the wrapped points to the front, so x no longer jumps back. Without this the path
        // would draw a line across the whole map.
        std::vector<CGPoint> rotated(t.points.begin() + static_cast<std::ptrdiff_t>(t.wrapIndex), t.points.end());
        rotated.insert(rotated.end(), t.points.begin(), t.points.begin() + static_cast<std::ptrdiff_t>(t.wrapIndex));
        t.points = std::move(rotated);
    }
    return t;
}

// ---- the dot ----

PLATFORM_RUNTIME_REGISTER(WorldClockMapLocationView) {
    c.method<&WorldClockMapLocationView::initWithFrameAndStrokeWidth>("initWithFrame:andStrokeWidth:");
    c.method<&WorldClockMapLocationView::initWithFrame>("initWithFrame:");
    c.method<&WorldClockMapLocationView::initWithCoder>("initWithCoder:");
    c.method<&WorldClockMapLocationView::drawRect>("drawRect:");
    c.ivar<&WorldClockMapLocationView::_strokeWidth>("_strokeWidth");
}

Id WorldClockMapLocationView::initWithFrameAndStrokeWidth(CGRect frame, float strokeWidth) {
    Id self = sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    setOpaque(false);
    _strokeWidth = strokeWidth;
    return self;
}

Id WorldClockMapLocationView::initWithFrame(CGRect frame) {
    // Still gives a usable dot, with a stroke of 5, but logs the call because the stroke width was
    // not chosen by the caller.
    mapLog().error("Please use designated initializer.");
    return initWithFrameAndStrokeWidth(frame, 5.0f);
}

Id WorldClockMapLocationView::initWithCoder(const Id &) {
    mapLog().error("Please use designated initializer.");
    return initWithFrameAndStrokeWidth(CGRectMake(0, 0, 10, 10), 5.0f);
}

// Takes rect as the whole dot. A stroke is centred on its path, so the oval is inset by half the
// stroke: a rect of 8 with a stroke of 1 gives an oval of 7 whose outline just reaches the edge.
void WorldClockMapLocationView::drawRect(CGRect rect) {
    CGRect inset = CGRectInset(rect, _strokeWidth / 2, _strokeWidth / 2);
    auto primary = worldClockPrimaryColor();
    UIColor::colorWithRedGreenBlueAlpha(primary->red(), primary->green(), primary->blue(), primary->alpha())->setFill();
    UIColor::colorWithRedGreenBlueAlpha(1, 1, 1, 1)->setStroke();
    auto oval = UIBezierPath::bezierPathWithOvalInRect(inset);
    oval->setLineWidth(_strokeWidth);
    // Filled first, so the fill does not cover the inner half of the white outline.
    oval->fill();
    oval->stroke();
}

// ---- the map ----

PLATFORM_RUNTIME_REGISTER(TTAWorldMap) {
    c.method<&TTAWorldMap::init>("init");
    c.method<&TTAWorldMap::positionLocationViewForLocation>("positionLocationView:forLocation:");
    c.property<&TTAWorldMap::locationAccessory, &TTAWorldMap::setLocationAccessory>("locationAccessory");
    c.property<&TTAWorldMap::updatesTerminator, &TTAWorldMap::setUpdatesTerminator>("updatesTerminator");
    c.property<&TTAWorldMap::map>("map");
    c.property<&TTAWorldMap::nightMask>("nightMask");
    c.property<&TTAWorldMap::dot>("dot");
    c.method<&TTAWorldMap::layoutSubviews>("layoutSubviews");
    c.method<&TTAWorldMap::_significantTimeChange>("_significantTimeChange:");
    c.method<&TTAWorldMap::_updateTerminator>("_updateTerminator");
}

// Takes its size from the map image. The image view must be in place before the first terminator
// update, which copies its frame and inserts the mask directly above it.
Id TTAWorldMap::init() {
    auto image = UIImage::imageNamed("WorldMap");
    CGSize size = image ? image->size() : CGSizeZero;
    Id self = sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, CGRect{{0, 0}, size});
    setClipsToBounds(true);
    _location = kTTAInvalidMapCoordinate;
    _map = make<UIImageView>(UIImageView::runtimeClass(), "initWithImage:"_sel, image);
    addSubview(_map);
    QFNotificationCenter::defaultCenter()->addObserverSelectorNameObject(
        self, "_significantTimeChange:", UIApplicationSignificantTimeChangeNotification, nullptr);
    _updatesTerminator = true;
    if (size.width <= 0) {
        // Nothing to draw the night on, and no column to time the moves by.
        mapLog().error("The world map image is missing or has no width; no night mask");
    } else {
        _updateTerminator();
        _scheduleUpdateTerminatorTimer();
    }
    const CGFloat d = KUICDeviceIsCompact() ? 7 : 8;
    _dot = make<WorldClockMapLocationView>(WorldClockMapLocationView::runtimeClass(), "initWithFrame:andStrokeWidth:"_sel,
                                           CGRectMake(0, 0, d, d), 1.0f);
    // Stays hidden until setLocation gets a valid coordinate; layout skips a hidden dot.
    _dot->setHidden(true);
    addSubview(_dot);
    return self;
}

TTAWorldMap::~TTAWorldMap() {
    platform::notify::Center::defaultCenter().removeObservers(this);
    _accessoryObservation.reset();
    _cancelUpdateTerminatorTimer();
}

// Centres the view on the coordinate, then pushes it back inside the map. A dot 8 wide centred at
// x 0.5 would start at about -3.5 and is moved to 0. For a view larger than the map the later
// checks win, so its right and bottom edges line up and its origin goes negative.
void TTAWorldMap::positionLocationViewForLocation(const std::shared_ptr<UIView> &view, TTAMapCoordinate location) {
    if (!view) return;
    CGPoint p = TTAWorldMapPointForCoordinate(_map, location.latitude, location.longitude);
    CGRect f = UIRectCenteredAboutPointScale(view->frame(), p, 0);
    if (f.origin.x < 0) f.origin.x = 0;
    if (f.origin.y < 0) f.origin.y = 0;
    CGRect b = bounds();
    if (f.origin.x + f.size.width > b.size.width) f.origin.x = b.size.width - f.size.width;
    if (f.origin.y + f.size.height > b.size.height) f.origin.y = b.size.height - f.size.height;
    view->setFrame(f);
}

void TTAWorldMap::setLocation(TTAMapCoordinate location) {
    // Setting the same coordinate again does nothing, so it asks for no new layout.
    if (location == _location) return;
    _location = location;
    const bool invalid = location == kTTAInvalidMapCoordinate;
    // An invalid location hides the dot and accessory where they are; there is nothing to place,
    // so no layout is requested.
    _dot->setHidden(invalid);
    if (_locationAccessoryContainer) _locationAccessoryContainer->setHidden(invalid);
    if (!invalid) setNeedsLayout();
}

void TTAWorldMap::setLocationAccessory(const std::shared_ptr<UIView> &accessory) {
    if (accessory != _locationAccessory) {
        if (_locationAccessory) {
            // The old view's observation ends before the view is replaced, so its later size
            // changes no longer resize the container.
            _accessoryObservation.reset();
            _locationAccessory->removeFromSuperview();
        }
        _locationAccessory = accessory;
        if (!accessory) {
            // The container is only detached, and is used again for the next accessory.
            if (_locationAccessoryContainer) _locationAccessoryContainer->removeFromSuperview();
        } else {
            if (!_locationAccessoryContainer) {
                _locationAccessoryContainer = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
                // Clipping hides the accessory while it lies outside the container, which the
                // sliding animation depends on.
                _locationAccessoryContainer->setClipsToBounds(true);
                _locationAccessoryContainer->setHidden(_location == kTTAInvalidMapCoordinate);
            }
            if (_locationAccessoryContainer->superview().get() != this)
                insertSubviewAboveSubview(_locationAccessoryContainer, _dot);
            _locationAccessoryContainer->addSubview(accessory);
            std::weak_ptr<TTAWorldMap> weak = std::static_pointer_cast<TTAWorldMap>(shared_from_this());
            _accessoryObservation = platform::runtime::observeValueForKey(
                accessory, "bounds", platform::runtime::kObservingDefault, [weak](const platform::runtime::KeyValueChange &) {
                    auto self = weak.lock();
                    // Follows size changes made to the accessory itself, but ignores those that
                    // come from placing the container; otherwise a layout could keep asking for
                    // another.
                    if (!self || self->_modifyingAccessoryFrame || !self->_locationAccessory) return;
                    CGRect b = self->_locationAccessory->bounds();
                    self->_locationAccessoryContainer->setBounds({{0, 0}, b.size});
                    self->setNeedsLayout();
                });
        }
    }
    // Also reached when the accessory is unchanged, so setting it again refreshes the container's
    // size and position.
    if (_locationAccessoryContainer) {
        CGSize s = _locationAccessory ? _locationAccessory->bounds().size : CGSizeZero;
        _locationAccessoryContainer->setBounds({{0, 0}, s});
    }
    setNeedsLayout();
}

void TTAWorldMap::setLocationAccessoryAnimated(TTAMapCoordinate location, const std::shared_ptr<UIView> &accessory,
                                               bool animated) {
    setLocation(location);
    setLocationAccessory(accessory);
    if (!animated || _dot->isHidden()) return;
    // Laid out now instead of waiting for the pending layout, because the side the accessory
    // slides from is read from the final frames below.
    _positionDotAndAccessory();
    if (_locationAccessory && _locationAccessoryContainer) {
        CGSize s = _locationAccessory->bounds().size;
        // The accessory starts one width away on the side of the dot and slides out from it. With
        // a width of 60 and the container to the right, its centre goes from 30 - 60 = -30 to 30.
        CGFloat offset = _locationAccessoryContainer->frame().origin.x > _dot->frame().origin.x ? -s.width : s.width;
        _locationAccessory->setCenter({s.width / 2 + offset, s.height / 2});
        _locationAccessory->setAlpha(0);
    }
    _dot->setTransform(CGAffineTransformMakeScale(0.01f, 0.01f));
    // The animations hold the views themselves rather than the map, so a later accessory does not
    // change what they act on.
    auto accessoryView = _locationAccessory;
    auto dotView = _dot;
    UIView::animateWithDurationDelayOptionsAnimationsCompletion(
        1.5, 0, UIViewAnimationOptionCurveEaseIn, [accessoryView] {
            if (accessoryView) accessoryView->setAlpha(1);
        },
        nullptr);
    UIView::animateWithDurationDelayOptionsAnimationsCompletion(
        1.5, 0, UIViewAnimationOptionCurveLinear, [dotView] { dotView->setTransform(CGAffineTransformIdentity); }, nullptr);
    UIView::animateWithDurationDelayOptionsAnimationsCompletion(
        1.5, 0, UIViewAnimationOptionCurveEaseOut, [accessoryView] {
            if (!accessoryView) return;
            CGSize s = accessoryView->bounds().size;
            accessoryView->setCenter({s.width / 2, s.height / 2});
        },
        nullptr);
}

void TTAWorldMap::setUpdatesTerminator(bool updates) {
    if (updates == _updatesTerminator) return;
    _updatesTerminator = updates;
    if (updates) {
        mapLog().debug("Starting terminator updating again");
        // Set only once an update has taken the mask away. If updates are switched back on before
        // that, the mask and timer are still there, and the scheduling call leaves the valid timer
        // alone.
        if (_shouldImmediatelyUpdateTerminator) {
            _shouldImmediatelyUpdateTerminator = false;
            _updateTerminator();
        }
        _scheduleUpdateTerminatorTimer();
    } else {
        // The running timer takes the mask away at its next firing.
        mapLog().debug("Stopping terminator updating");
    }
}

void TTAWorldMap::layoutSubviews() {
    sendSuper<void()>(UIView::runtimeClass(), this, "layoutSubviews"_sel);
    if (!_dot->isHidden()) _positionDotAndAccessory();
}

// Places the dot first, then the accessory beside it, and may shift the dot vertically so that the
// two stay aligned.
void TTAWorldMap::_positionDotAndAccessory() {
    positionLocationViewForLocation(_dot, _location);
    CGRect d = _dot->frame();
    CGRect b = bounds();
    if (!_locationAccessoryContainer || !_locationAccessory) {
        _dot->setFrame(d);
        return;
    }
    CGRect a = _locationAccessoryContainer->frame();
    CGFloat right = d.origin.x + d.size.width;
    CGFloat x;
    // Prefers the right of the dot, then the left, and falls back to the right when neither has
    // room. On a map 360 wide with the dot from 300 to 308, an accessory of 60 exceeds the 52 left
    // over and goes to x 240.
    if (a.size.width < b.size.width - right) x = right;
    else if (a.size.width < d.origin.x) x = d.origin.x - a.size.width;
    else x = right;
    CGRect r = UIRectCenteredYInRectScale({{x, a.origin.y}, a.size}, d, 0);
    if (r.origin.y < 0) {
        // The dot moves by the same amount as the accessory: if the accessory would start at -4,
        // both go down by 4. The dot then sits slightly off its true latitude.
        d.origin.y -= r.origin.y;
        r.origin.y = 0;
    }
    if (r.origin.y + r.size.height > b.size.height) {
        CGFloat excess = r.origin.y + r.size.height - b.size.height;
        r.origin.y -= excess;
        d.origin.y -= excess;
    }
    _dot->setFrame(d);
    // Tells the bounds observer that any change during this call comes from layout.
    _modifyingAccessoryFrame = true;
    _locationAccessoryContainer->setFrame(r);
    _modifyingAccessoryFrame = false;
}

// Redraws at once after a time change instead of waiting for the timer's next firing.
void TTAWorldMap::_significantTimeChange(const Id &) { _updateTerminator(); }

void TTAWorldMap::_updateTerminator() {
    // Switching updates off takes effect here: the mask goes, the timer stops, and the flag makes
    // setUpdatesTerminator redraw when updates return.
    if (!_updatesTerminator) {
        if (_nightMask) {
            _nightMask->removeFromSuperview();
            _nightMask.reset();
        }
        _shouldImmediatelyUpdateTerminator = true;
        _cancelUpdateTerminatorTimer();
        return;
    }
    CGRect b = bounds();
    if (b.size.width <= 0 || b.size.height <= 0) return;
    if (!_nightMask) {
        _nightMask = make<UIImageView>(UIImageView::runtimeClass(), "initWithFrame:"_sel, _map->frame());
        insertSubviewAboveSubview(_nightMask, _map);
    }
    const double d = TTAWorldMapDayOfYear(platform::complication::DSTDate::unmodifiedDate());
    _terminator = TTAWorldMapTerminatorForDay(d, _map->bounds().size.width);
    const auto &points = _terminator.points;

    auto terminator = UIBezierPath::bezierPath();
    terminator->moveToPoint(points.front());
    for (size_t i = 1; i < points.size(); ++i) terminator->addLineToPoint(points[i]);
    // The dark pole decides which edge closes the night area. Y grows downwards, so a positive
    // declination, with the south pole dark, uses the bottom edge, and any other uses the top.
    const CGFloat edge = _terminator.declination > 0 ? b.size.height : 0;
    auto night = UIBezierPath::bezierPath();
    night->moveToPoint({0, edge});
    // Copies the terminator's elements, its opening move included; the two corner lines that
    // follow and the implicit closing of a fill complete the area.
    night->elements_.insert(night->elements_.end(), terminator->elements_.begin(), terminator->elements_.end());
    night->addLineToPoint({b.size.width, edge});
    night->addLineToPoint({0, edge});

    UIGraphicsBeginImageContextWithOptions(b.size, false, 0);
    if (CGContextRef c = UIGraphicsGetCurrentContext()) {
        cairo_save(c->cr);
        // The source operator writes the 65% black as it is instead of blending it; restoring the
        // state brings back the former operator for the grey line.
        cairo_set_operator(c->cr, CAIRO_OPERATOR_SOURCE);
        UIColor::colorWithWhiteAlpha(0, 0.65f)->setFill();
        night->fill();
        cairo_restore(c->cr);
        UIColor::systemGrayColor()->setStroke();
        terminator->setLineWidth(1);
        terminator->stroke();
    }
    // The image must be taken before the context is ended, and the end call is needed on every
    // path to match the begin.
    auto image = UIGraphicsGetImageFromCurrentImageContext();
    UIGraphicsEndImageContext();
    _nightMask->setImage(image);
}

void TTAWorldMap::_scheduleUpdateTerminatorTimer() {
    // A valid timer is kept, so repeated calls do not start a second one.
    if (_updateTerminatorTimer && _updateTerminatorTimer->isValid()) return;
    const CGFloat w = bounds().size.width;
    if (w <= 0) return;
    // The line crosses the whole map in a day, so this is the time it takes to move one pixel: 360
    // points at scale 2 give 86400 / 720 = 120 s. The width check above prevents a division by
    // zero.
    const double interval = 86400.0 / (w * UIScreen::mainScreen()->scale());
    // The timer holds the map weakly: a map whose screen is gone stops it.
    std::weak_ptr<TTAWorldMap> weak = std::static_pointer_cast<TTAWorldMap>(shared_from_this());
    _updateTerminatorTimer =
        QFTimer::scheduledTimerWithTimeIntervalRepeatsBlock(interval, true, [weak](const std::shared_ptr<QFTimer> &timer) {
            auto self = weak.lock();
            if (!self) {
                timer->invalidate();
                return;
            }
            self->_updateTerminator();
        });
    mapLog().debug("Next terminator update in %.0fs", interval);
}

void TTAWorldMap::_cancelUpdateTerminatorTimer() {
    // Invalidated before it is dropped, since releasing this pointer alone need not stop a
    // scheduled timer.
    if (_updateTerminatorTimer) _updateTerminatorTimer->invalidate();
    _updateTerminatorTimer.reset();
}

}  // namespace apps
