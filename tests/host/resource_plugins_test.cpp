// Images, menus and tray icons that pages create and refer to by resource id.


#include <gtest/gtest.h>

#include <cstring>

#include "host/plugin_fixture.h"
#include "host/plugin_image.h"
#include "host/plugin_menu.h"
#include "host/plugin_tray.h"
#include "support/temp_home.h"

namespace rorer_edazuri::host {
namespace {

using base::Json;
using headless::HeadlessDriver;

// All four plugins run together because their ids cross over: the resources plugin closes an
// image's id, and a tray is given an image and a menu made by the other two. A failed start throws
// in start_driver, so callers use the pointer unchecked.
std::unique_ptr<HeadlessDriver> start_all() {
  return testing::start_driver(testing::builder_with_plugins(
      {make_resources_plugin(), make_image_plugin(), make_menu_plugin(), make_tray_plugin()}));
}

std::string png_bytes(const RgbaImage& image) { return encode_png(image).value(); }

// Walks the bytes as unsigned char so that 0xff is sent as 255. Where plain char is signed it
// would become -1, which the image command refuses as outside 0 to 255.
Json byte_list(const std::string& bytes) {
  Json list = Json::array();
  for (unsigned char b : bytes) list.push_back(b);
  return list;
}

TEST(ImagePlugin, ImagesFromRgbaAndPngReadBackAndCloseOnce) {
  testkit::TempDir dir;
  auto driver = start_all();
  // Two pixels of four bytes: opaque red, then blue with alpha 0x80, so a conversion that lost the
  // alpha would show. The length 8 is spelled out because the data holds zero bytes, at which a
  // string built from the bare literal would end.
  const RgbaImage picture{2, 1, std::string("\xff\x00\x00\xff\x00\x00\xff\x80", 8)};
  auto made = driver->invoke("plugin:image|new", Json{{"rgba", byte_list(picture.rgba)}, {"width", 2}, {"height", 1}});
  ASSERT_EQ(made.kind, IpcAnswer::Kind::json) << made.error;
  EXPECT_EQ(driver->invoke("plugin:image|size", Json{{"rid", made.value}}).value, (Json{{"width", 2}, {"height", 1}}));
  // Pixels come back in the answer's bytes, not in its JSON value.
  EXPECT_EQ(driver->invoke("plugin:image|rgba", Json{{"rid", made.value}}).bytes, picture.rgba);

  auto from_png = driver->invoke("plugin:image|from_bytes", Json{{"bytes", byte_list(png_bytes(picture))}});
  ASSERT_EQ(from_png.kind, IpcAnswer::Kind::json) << from_png.error;
  EXPECT_EQ(driver->invoke("plugin:image|rgba", Json{{"rid", from_png.value}}).bytes, picture.rgba);
  testkit::write_file(dir.path() / "icon.png", png_bytes(picture));
  auto from_file = driver->invoke("plugin:image|from_path", Json{{"path", (dir.path() / "icon.png").string()}});
  EXPECT_EQ(driver->invoke("plugin:image|size", Json{{"rid", from_file.value}}).value["width"], 2);

  struct Refusal {
    const char* command;
    Json args;
    const char* contains;
  };
  // The first case needs 2 x 1 x 4 = 8 bytes and gets 3. The second is also too short for one
  // pixel, yet the byte 300 is the reason expected. The third has no bytes for a width of 0, so
  // the lengths agree and the size itself has to be refused.
  for (const auto& r : std::vector<Refusal>{
           {"new", {{"rgba", byte_list("abc")}, {"width", 2}, {"height", 1}}, "needs 8 RGBA bytes, not 3"},
           {"new", {{"rgba", Json::array({1, 300})}, {"width", 1}, {"height", 1}}, "byte values from 0 to 255"},
           {"new", {{"rgba", Json::array()}, {"width", 0}, {"height", 1}}, "cannot be made"},
           {"from_bytes", {{"bytes", byte_list("GIF89a")}}, "not a readable PNG"},
           {"from_path", {{"path", (dir.path() / "missing.png").string()}}, "missing.png"},
       }) {
    auto answer = driver->invoke(std::string("plugin:image|") + r.command, r.args);
    EXPECT_NE(answer.error.find(r.contains), std::string::npos) << r.command << ": " << answer.error;
  }

  // Closing frees the id: reading the image then finds no resource, and a second close is an error
  // rather than a silent success.
  EXPECT_EQ(driver->invoke("plugin:resources|close", Json{{"rid", made.value}}).kind, IpcAnswer::Kind::json);
  EXPECT_NE(driver->invoke("plugin:image|size", Json{{"rid", made.value}}).error.find("no resource"), std::string::npos);
  EXPECT_EQ(driver->invoke("plugin:resources|close", Json{{"rid", made.value}}).kind, IpcAnswer::Kind::error);
}

TEST(MenuPlugin, MenusNestFindEditAndPopUpWithChoicesAnnounced) {
  auto driver = start_all();
  // Three shapes of item: a plain one, one whose own items make it a submenu, and a predefined
  // separator named by "item".
  auto made = driver->invoke(
      "plugin:menu|new",
      Json{{"kind", "Menu"},
           {"options",
            {{"items",
              {{{"id", "open"}, {"text", "Open"}},
               {{"text", "More"}, {"items", {{{"id", "deep"}, {"text", "Deep"}, {"enabled", false}}}}},
               {{"item", "Separator"}}}}}}});
  ASSERT_EQ(made.kind, IpcAnswer::Kind::json) << made.error;
  // Menus and items are referred to by a pair of resource id and kind, the form in which items
  // lists them and append takes them.
  Json menu = Json::array({made.value[0], "Menu"});
  auto args = [&](Json extra) {
    extra["rid"] = menu[0];
    extra["kind"] = "Menu";
    return extra;
  };
  auto items = driver->invoke("plugin:menu|items", args({})).value;
  // The list covers the top level alone; the item inside "More" is not counted.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1][1], "Submenu");
  // Asked of the root menu, the lookup goes down into the submenu to find the id.
  auto deep = driver->invoke("plugin:menu|get", args({{"id", "deep"}})).value;
  ASSERT_TRUE(deep.is_array());
  Json deep_args{{"rid", deep[0]}, {"kind", "MenuItem"}};
  EXPECT_EQ(driver->invoke("plugin:menu|is_enabled", deep_args).value, false);
  driver->invoke("plugin:menu|set_text", Json{{"rid", deep[0]}, {"kind", "MenuItem"}, {"text", "Deeper"}});
  EXPECT_EQ(driver->invoke("plugin:menu|text", deep_args).value, "Deeper");
  // The kind sent with an id has to match what the id stands for, so a MenuItem addressed as a
  // Check is refused.
  EXPECT_NE(driver->invoke("plugin:menu|text", Json{{"rid", deep[0]}, {"kind", "Check"}}).error.find("not a Check"),
            std::string::npos);

  // Refusals leave the menu as it was.
  EXPECT_NE(driver->invoke("plugin:menu|insert", args({{"items", Json::array({items[0]})}, {"position", 9}})).error.find(
                "past the end"),
            std::string::npos);
  // The submenu's pair serves as both target and item, which would make a menu containing itself.
  auto submenu = items[1];
  EXPECT_NE(driver->invoke("plugin:menu|append", Json{{"rid", submenu[0]}, {"kind", "Submenu"}, {"items", submenu}})
                .error.find("inside itself"),
            std::string::npos);
  // A Menu cannot be an item at all. It is appended to itself here, yet the refusal expected is
  // the one about its kind, not the one the submenu got.
  EXPECT_NE(driver->invoke("plugin:menu|append", args({{"items", menu}})).error.find("inside another"), std::string::npos);
  EXPECT_EQ(driver->invoke("plugin:menu|items", args({})).value.size(), 3u);

  // Removing answers the pair that was taken out. A position past the end answers null, where
  // insert treats it as an error. The submenu and the separator remain for the popup below.
  EXPECT_EQ(driver->invoke("plugin:menu|remove_at", args({{"position", 0}})).value, items[0]);
  EXPECT_EQ(driver->invoke("plugin:menu|remove_at", args({{"position", 7}})).value, nullptr);

  EXPECT_EQ(driver->invoke("plugin:menu|popup", args({{"at", {{"x", 10}, {"y", 20}}}})).kind, IpcAnswer::Kind::json);
  auto popups = driver->backend().popups();
  ASSERT_EQ(popups.size(), 1u);
  ASSERT_EQ(popups[0].items.size(), 2u);  // the submenu's caption, then its item; no separator
  EXPECT_EQ(popups[0].items[1].id, "deep");
  EXPECT_EQ(popups[0].at, (LogicalPosition{10, 20}));
  // The choice is made in the backend, as a user would make it, and reaches the page as an event
  // whose payload is the bare item id.
  driver->backend().choose_popup_item("deep");
  auto chosen = driver->wait_for_event(std::string(kMenuEvent));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->payload, "deep");
}

TEST(TrayPlugin, TraysAreMadeFoundChangedAndRemovedById) {
  auto driver = start_all();
  auto image = driver->invoke("plugin:image|new", Json{{"rgba", byte_list(std::string(4, '\x7f'))}, {"width", 1}, {"height", 1}});
  auto menu = driver->invoke("plugin:menu|new", Json{{"kind", "Menu"}, {"options", {{"items", {{{"id", "quit"}, {"text", "Quit"}}}}}}});
  // The icon is passed as a bare resource id, the menu as its pair of id and kind. The answer is a
  // pair too: the tray's resource id, then its own id "status".
  auto made = driver->invoke(
      "plugin:tray|new",
      Json{{"options", {{"id", "status"}, {"tooltip", "BRIX Bot"}, {"icon", image.value}, {"menu", {menu.value[0], "Menu"}}}}});
  ASSERT_EQ(made.kind, IpcAnswer::Kind::json) << made.error;
  EXPECT_EQ(made.value[1], "status");
  // This handle is kept to the end, so that the changes made through commands, and the removal,
  // can be seen on the backend's own tray.
  auto tray = driver->backend().trays().back();
  EXPECT_EQ(tray->config().tooltip, "BRIX Bot");
  ASSERT_EQ(tray->config().items.size(), 1u);
  EXPECT_EQ(tray->config().items[0].id, "quit");
  ASSERT_TRUE(tray->icon());
  EXPECT_EQ(tray->icon()->width, 1u);

  EXPECT_NE(driver->invoke("plugin:tray|new", Json{{"options", {{"id", "status"}}}}).error.find("exists already"),
            std::string::npos);
  // Finding a tray by id gives the same resource id that making it gave, not a new one.
  EXPECT_EQ(driver->invoke("plugin:tray|get_by_id", Json{{"id", "status"}}).value, made.value[0]);
  driver->invoke("plugin:tray|set_title", Json{{"rid", made.value[0]}, {"title", "running"}});
  EXPECT_EQ(tray->title(), "running");
  // A null menu takes the present one away.
  driver->invoke("plugin:tray|set_menu", Json{{"rid", made.value[0]}, {"menu", nullptr}});
  EXPECT_TRUE(tray->config().items.empty());

  driver->click_tray_icon();
  auto clicked = driver->wait_for_event(std::string(kTrayEvent));
  ASSERT_TRUE(clicked);
  EXPECT_EQ(clicked->payload, (Json{{"id", "status"}, {"type", "Click"}}));

  // Removal by id has to undo three things: the icon on show, the lookup by "status" and the
  // resource id a page may still hold.
  EXPECT_EQ(driver->invoke("plugin:tray|remove_by_id", Json{{"id", "status"}}).kind, IpcAnswer::Kind::json);
  EXPECT_FALSE(tray->visible());
  EXPECT_EQ(driver->invoke("plugin:tray|get_by_id", Json{{"id", "status"}}).value, nullptr);
  EXPECT_NE(driver->invoke("plugin:tray|set_visible", Json{{"rid", made.value[0]}, {"visible", true}}).error.find("no resource"),
            std::string::npos);
}

}  // namespace
}  // namespace rorer_edazuri::host
