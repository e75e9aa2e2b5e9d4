/*
 * Exercises scene loading, template instantiation, object lookup and deferred destruction, mostly
 * by the order in which callbacks fire. Two small components append a line to one shared journal
 * when they take fields, awake or are destroyed, and the tests compare it with an exact sequence.
 * The fixture points the global journal at its own vector and registers the component names first,
 * because templates and AddComponent by name look types up there. Destruction is two-phase: an
 * object is marked at once, but OnDestroy lines and freed memory are checked after a Tick has
 * ended the frame.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/engine/ComponentRegistry.h"
#include "platform/engine/Engine.h"
#include "platform/engine/Log.h"
#include "platform/engine/Ui.h"

using namespace plat::engine;
using ::testing::ElementsAre;

namespace {

using Journal = std::vector<std::string>;
// Both components dereference this unchecked, so SetUp must point it at the fixture's journal
// before the first component awakes.
Journal* gJournal = nullptr;  // registry factories take no arguments

class Noted : public Component {
  public:
    void Awake() override { gJournal->push_back("Awake " + gameObject()->name()); }
    void OnDestroy() override { gJournal->push_back("OnDestroy " + gameObject()->name()); }
};

// Resolves an object reference while fields are applied; Awake reports what it saw.
class Linker : public Component {
  public:
    // root is the top object of the instantiated template and not of the scene: below,
    // "Holder/Leaf" resolves to Parent/Root/Holder/Leaf although Root itself sits under Parent.
    void ApplyFields(const FieldMap& fields, GameObject* root) override {
        gJournal->push_back("ApplyFields " + gameObject()->name());
        // A field that is absent leaves its member at the default, which Awake then reports as
        // "none" or an empty label. A field holding another type makes std::get throw.
        if (const FieldValue* v = FindField(fields, "target"))
            target = root->FindChild(std::get<ObjectPath>(*v).path);
        if (const FieldValue* v = FindField(fields, "label")) label = std::get<std::string>(*v);
    }
    void Awake() override {
        // Prints the full path and not the name, so the journal proves which object the reference
        // resolved to.
        gJournal->push_back("Awake " + gameObject()->name() +
                            " target=" + (target ? target->Path() : "none") + " label=" + label);
    }
    GameObject* target = nullptr;
    std::string label;
};

class SceneTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gJournal = &journal;
        // Registration is static and outlives a test, so within one process it is repeated under
        // the same names before each test.
        ComponentRegistry::Register<Noted>("Noted");
        ComponentRegistry::Register<Linker>("Linker");
        RegisterUiComponents();
    }
    // Declared before engine and therefore destroyed after it: a component that writes its
    // OnDestroy line while the engine is torn down still finds a live vector.
    Journal journal;
    Engine engine;
};

TEST_F(SceneTest, LoadSceneDestroysRootsExceptThoseThatSurvive) {
    // The builder runs when the scene is loaded, not here, so S2's Awake line appears after the
    // journal has been cleared.
    engine.RegisterScene("Second", [](Engine& e) { e.CreateObject("S2")->AddComponent<Noted>(); });
    GameObject* keep = engine.CreateObject("Keep");
    keep->AddComponent<Noted>();
    keep->DontDestroyOnLoad();
    GameObject* drop = engine.CreateObject("Drop");
    drop->AddComponent<Noted>();
    engine.CreateObject("DropChild", drop)->AddComponent<Noted>();
    // Drops the Awake lines of the setup, so the final comparison covers just the scene change.
    journal.clear();

    engine.LoadScene("Second");
    EXPECT_EQ(engine.activeSceneName(), "Second");
    // Drop is already hidden from Find before the frame ends, while Keep remains the very same
    // object.
    EXPECT_EQ(engine.Find("Drop"), nullptr);
    EXPECT_EQ(engine.Find("Keep"), keep);
    EXPECT_NE(engine.Find("S2"), nullptr);
    engine.Tick(0.1);
    // The new scene awakes before the old one gets OnDestroy, and a parent is destroyed ahead of
    // its child. Keep adds no line because it was neither destroyed nor awoken again.
    EXPECT_THAT(journal, ElementsAre("Awake S2", "OnDestroy Drop", "OnDestroy DropChild"));
    std::vector<std::string> roots;
    for (auto* r : engine.Roots()) roots.push_back(r->name());
    // The surviving root keeps its place in front of the roots the new scene adds.
    EXPECT_THAT(roots, ElementsAre("Keep", "S2"));
}

TEST_F(SceneTest, UnknownSceneThrows) {
    EXPECT_FALSE(engine.HasScene("Nope"));
    EXPECT_THROW(engine.LoadScene("Nope"), std::runtime_error);
    // The asynchronous variant also rejects an unknown name at the call itself, so no operation is
    // returned that could not finish.
    EXPECT_THROW(engine.LoadSceneAsync("Nope"), std::runtime_error);
}

TEST_F(SceneTest, LoadSceneAsyncCompletesAtTheEndOfTheNextFrame) {
    // The values are name, active flag, components with their fields, and child templates, in that
    // order.
    ObjectTemplate root{"Launcher", true, {{"Noted", {}}}, {}};
    engine.RegisterSceneTemplate("Launch", root);
    engine.CreateObject("Old");
    auto op = engine.LoadSceneAsync("Launch");
    // Requesting the load changes nothing yet: the operation is pending and the new root cannot be
    // found until Tick has run.
    EXPECT_FALSE(op->isDone);
    EXPECT_EQ(engine.Find("Launcher"), nullptr);
    engine.Tick(0.1);
    EXPECT_TRUE(op->isDone);
    EXPECT_FLOAT_EQ(op->progress, 1.0f);
    EXPECT_NE(engine.Find("Launcher"), nullptr);
    EXPECT_EQ(engine.Roots().size(), 1u);  // the old scene is gone by then
}

TEST_F(SceneTest, InstantiateLeavesOutUnknownTypesAndLogsThem) {
    ScopedLogCapture log;
    ObjectTemplate tmpl{"Panel",
                        true,
                        {{"TextLabel", {{"text", std::string("hi")}}}, {"NoSuchType", {}}},
                        {{"btn_Retry", true, {{"Button", {}}}, {}}}};
    GameObject* panel = engine.Instantiate(tmpl);
    ASSERT_NE(panel, nullptr);
    // One unknown type costs only that component. The label before it and the child object are
    // still built, and the log names both the type and the object.
    EXPECT_TRUE(log->Contains("Unknown component type 'NoSuchType' on object 'Panel'"));
    EXPECT_EQ(log->Entries().back().level, LogLevel::Error);
    ASSERT_EQ(panel->components().size(), 1u);
    EXPECT_EQ(panel->GetComponent<TextLabel>()->text(), "hi");
    EXPECT_EQ(panel->GetComponent("TextLabel"), panel->GetComponent<TextLabel>());
    GameObject* button = panel->FindChild("btn_Retry");
    ASSERT_NE(button, nullptr);
    EXPECT_NE(button->GetComponent<Button>(), nullptr);
}

// Instantiation works in passes: the whole object tree exists before fields are applied, and
// awaking comes last. If Holder/Leaf were created after Root's fields, the lookup would give null
// and the journal would read "target=none".
TEST_F(SceneTest, InstantiateAppliesAllFieldsBeforeAnyAwakeAndResolvesPaths) {
    ObjectTemplate leaf{"Leaf", true, {{"Noted", {}}}, {}};
    ObjectTemplate holder{"Holder", true, {}, {leaf}};
    ObjectTemplate root{
        "Root",
        true,
        {{"Linker", {{"target", ObjectPath{"Holder/Leaf"}}, {"label", std::string("x")}}}},
        {holder}};
    GameObject* parent = engine.CreateObject("Parent");
    GameObject* built = engine.Instantiate(root, parent);
    EXPECT_EQ(built->parent(), parent);
    EXPECT_THAT(journal,
                ElementsAre("ApplyFields Root", "Awake Root target=Parent/Root/Holder/Leaf label=x",
                            "Awake Leaf"));
}

// An inactive part is built with its components, but their Awake is held back until
// SetActive(true). Until then the engine-wide Find skips it, while FindChild on its parent still
// reaches it.
TEST_F(SceneTest, InactiveTemplatePartsAwakeWhenActivated) {
    ObjectTemplate hidden{"Hidden", false, {{"Noted", {}}}, {}};
    ObjectTemplate root{"Root", true, {{"Noted", {}}}, {hidden}};
    GameObject* built = engine.Instantiate(root);
    EXPECT_THAT(journal, ElementsAre("Awake Root"));
    GameObject* h = built->FindChild("Hidden");
    EXPECT_FALSE(h->activeInHierarchy());
    EXPECT_EQ(engine.Find("Hidden"), nullptr);
    h->SetActive(true);
    EXPECT_THAT(journal, ElementsAre("Awake Root", "Awake Hidden"));
    EXPECT_EQ(engine.Find("Hidden"), h);
}

TEST_F(SceneTest, AddComponentByNameAndUnknownName) {
    ScopedLogCapture log;
    GameObject* o = engine.CreateObject("O");
    auto* label =
        dynamic_cast<TextLabel*>(o->AddComponent("TextLabel", {{"text", std::string("t")}}));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), "t");
    EXPECT_EQ(label->TypeName(), "TextLabel");
    // By name, an unknown type yields null and a log entry and does not throw, so callers have to
    // check the result.
    EXPECT_EQ(o->AddComponent("Missing"), nullptr);
    EXPECT_TRUE(log->Contains("Unknown component type 'Missing' on object 'O'"));
}

// The name comes from the registry if the type is registered there, and otherwise from the C++
// class name without its scope. Registering LocalThing as "Renamed" therefore changes the answer
// for the same type, and unregistering changes it back.
TEST_F(SceneTest, TypeNamesAreRegisteredNamesOrUnqualifiedCppNames) {
    class LocalThing : public Component {};
    GameObject* o = engine.CreateObject("O");
    EXPECT_EQ(o->AddComponent<Noted>()->TypeName(), "Noted");
    EXPECT_EQ(o->AddComponent<LocalThing>()->TypeName(), "LocalThing");
    EXPECT_EQ(TypeNameOf(typeid(plat::engine::TextLabel)), "TextLabel");
    ComponentRegistry::Register<LocalThing>("Renamed");
    EXPECT_EQ(TypeNameOf(typeid(LocalThing)), "Renamed");
    // Also keeps the static registry from holding a test-local type after this test.
    ComponentRegistry::Unregister("Renamed");
    EXPECT_FALSE(ComponentRegistry::Has("Renamed"));
    EXPECT_EQ(TypeNameOf(typeid(LocalThing)), "LocalThing");
}

TEST_F(SceneTest, DestroyTakesChildrenAtTheEndOfTheFrame) {
    GameObject* a = engine.CreateObject("A");
    a->AddComponent<Noted>();
    GameObject* b = engine.CreateObject("B", a);
    b->AddComponent<Noted>();
    // The weak handle can be asked after the Tick below, when the raw pointers a and b must no
    // longer be used.
    auto weakB = b->Weak();
    journal.clear();
    engine.Destroy(a);
    // The mark reaches the children immediately, although just the parent was passed to Destroy.
    EXPECT_TRUE(b->destroyed());
    EXPECT_TRUE(journal.empty());  // OnDestroy waits for the end of the frame
    engine.Tick(0.1);
    EXPECT_THAT(journal, ElementsAre("OnDestroy A", "OnDestroy B"));
    EXPECT_TRUE(weakB.expired());
    EXPECT_TRUE(engine.Roots().empty());
}

TEST_F(SceneTest, FindByNameAndPathRenameAndReparent) {
    GameObject* root = engine.CreateObject("Root");
    GameObject* child = engine.CreateObject("Child", root);
    // A bare name matches at any depth checked here, while a path starts at a root, with or
    // without the leading slash.
    EXPECT_EQ(engine.Find("Child"), child);
    EXPECT_EQ(engine.Find("Root/Child"), child);
    EXPECT_EQ(engine.Find("/Root/Child"), child);
    EXPECT_EQ(root->FindChild(""), root);
    EXPECT_EQ(child->Path(), "Root/Child");
    child->SetName("QelUnityManager");
    EXPECT_EQ(engine.Find("Child"), nullptr);
    EXPECT_EQ(engine.Find("QelUnityManager"), child);
    // A null parent turns the object into a root, so its path shrinks to its own name.
    child->SetParent(nullptr);
    EXPECT_EQ(child->parent(), nullptr);
    EXPECT_TRUE(root->children().empty());
    EXPECT_EQ(engine.Roots().size(), 2u);
    EXPECT_EQ(child->Path(), "QelUnityManager");
    root->SetParent(child);
    EXPECT_EQ(root->Path(), "QelUnityManager/Root");
    // Root now sits below child, so this move would close a loop in the hierarchy. It is refused
    // with an exception.
    EXPECT_THROW(child->SetParent(root), std::invalid_argument);
}

TEST_F(SceneTest, ComponentRefIsEmptyOnceItsComponentIsDestroyedAloneOrWithItsObject) {
    GameObject* a = engine.CreateObject("A");
    ComponentRef<Noted> alone = a->AddComponent<Noted>();
    ComponentRef<Noted> withObject = engine.CreateObject("B")->AddComponent<Noted>();
    ComponentRef<Noted> never;
    EXPECT_TRUE(alone && withObject);
    EXPECT_FALSE(never);
    // WasSet tells a reference that was never assigned from one whose component has since gone;
    // both convert to false.
    EXPECT_FALSE(never.WasSet());

    // The first call destroys a single component and leaves object A alive; the second destroys
    // the object and takes its component along.
    engine.Destroy(alone.Get());
    engine.Destroy(engine.Find("B"));
    // Marked: already empty, before the end of the frame frees them.
    EXPECT_EQ(alone.Get(), nullptr);
    EXPECT_EQ(withObject.Get(), nullptr);
    engine.Tick(0.01);
    EXPECT_EQ(alone.Get(), nullptr);
    EXPECT_EQ(withObject.Get(), nullptr);
    EXPECT_TRUE(alone.WasSet());
    EXPECT_EQ(engine.Find("A"), a);  // the object of the first stays
}

}  // namespace
