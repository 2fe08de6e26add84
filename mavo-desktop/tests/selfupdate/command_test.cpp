// The two commands through the permission check and the dispatcher, with the app's
// context pointing at a loopback update server.
#include <gtest/gtest.h>

#include "../shell/test_support.h"
#include "minisign_fixture.h"
#include "update_server.h"
#include "mavo/desktop/context.h"
#include "mavo/desktop/selfupdate.h"
#include "mavo/desktop/states.h"

namespace mavo::desktop {
namespace {

TEST(SelfUpdateCommands, AreAsyncTableEntriesThatReadTheContext) {
  for (const char* name : {"apply_portable_update", "screenshare_ensure"}) {
    const CommandEntry* e = find_command(name);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_TRUE(e->run_async) << name;
  }

  test::UpdateServer server;
  test::TestSigner signer(5);
  std::string manifest = "version 0.0.30\nfile Mavo 00 1 " + server.url("/x") + "\n";
  nlohmann::json latest = {{"version", "0.0.30"},
                           {"portable",
                            {{"linux-x86_64",
                              {{"manifest", server.url("/m")},
                               {"manifestSignature", signer.sign(test::bytes_of(manifest))}}}}}};
  server.put("/latest.json", latest.dump());
  server.put("/m", manifest);

  App app(std::make_shared<test::FakeShell>(), nullptr, 2);
  register_managed_states(app.states());
  auto ctx = std::make_shared<AppContext>(generate_context(AssetProvider(embedded_asset_tables())));
  ctx->plugins["updater"] = {{"endpoints", {server.url("/latest.json")}}, {"pubkey", signer.public_key_text()}};
  app.set_context(ctx);
  app.start_runtime();

  // The installed version comes from the context: not newer, refused before any write.
  auto r = test::invoke(app, "apply_portable_update");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "уже установлена актуальная версия (0.0.30)");
  EXPECT_EQ(server.requests(), 1);
  // The fetch reads the same release with the context's key; the program is not listed.
  r = test::invoke(app, "screenshare_ensure");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "сайдкар захвата экрана отсутствует в манифесте");
  app.stop_runtime();
}

}  // namespace
}  // namespace mavo::desktop
