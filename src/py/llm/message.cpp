// Role, ContentPart, ChatMessage and MessageContent: messages copied in at construction and
// copied out on every read.
#include "py/llm/message.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>

#include <string>

#include "py/additions.h"
#include "py/bind.h"
#include "py/content/media.h"
#include "py/convert.h"
#include "py/llm/class_util.h"
#include "py/llm/tool.h"

namespace vornex::py {

// Gives Python its chat message types by wrapping llm values: small functions build or read a
// wrapper, and the declare functions attach them to the classes. The media factories go through
// image_of, audio_of and video_of, and the factories that take a list go through parts_of, before
// the result is placed in a message or a content payload. Readers hand back copies, so changing a
// returned list leaves the message as it was. A static initializer at the end passes the four
// class getters to register_additions.
std::vector<PyChatMessage> py_chat_messages(const std::vector<llm::ChatMessage>& messages) {
  // An iterator does not convert to PyChatMessage, so these braces pick the iterator-range
  // constructor and not an initializer list. Each element is then built from one message, which
  // for an aggregate relies on C++20 parenthesized initialization.
  return {messages.begin(), messages.end()};
}

namespace {

using OptStr = std::optional<std::string>;

// Taking ImageSource by value lets callers pass either a source::Url or a source::Base64 and have
// it converted at the call.
llm::ImageContent image_of(llm::ImageSource source, OptStr media_type) {
  return {std::move(source), std::move(media_type)};
}
// Audio reuses the image source type. No factory here has an argument for the third field, so it
// starts out unset.
llm::AudioContent audio_of(llm::ImageSource source, OptStr media_type) {
  return {std::move(source), std::move(media_type), std::nullopt};
}
// Same layout as audio_of, with the third field left unset. Both initialize by position, so they
// depend on the member order of the llm structs.
llm::VideoContent video_of(llm::ImageSource source, OptStr media_type) {
  return {std::move(source), std::move(media_type), std::nullopt};
}

// Strips the wrappers and keeps the order; an empty list gives an empty list. The vector belongs
// to this function, so moving the values out of it cannot alter an object the caller still holds.
std::vector<llm::ContentPart> parts_of(std::vector<PyContentPart> parts) {
  std::vector<llm::ContentPart> out;
  out.reserve(parts.size());
  for (PyContentPart& p : parts) out.push_back(std::move(p.value));
  return out;
}

// The reverse of parts_of. The by-value parameter matters: parts_value passes a list stored inside
// a const message, which is copied on entry, and the move iterators then empty only that copy.
std::vector<PyContentPart> py_parts(std::vector<llm::ContentPart> parts) {
  return {std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end())};
}

// --- ContentPart ---------------------------------------------------------------------------------

namespace part {

// The inner braces build the TextPart that becomes the active alternative of the variant; the
// outer ones build the wrapper around it.
PyContentPart text(std::string text) {
  return {llm::TextPart{std::move(text)}};
}
// For a URL the media type may be left out, and it is then stored as unset.
PyContentPart image_url(std::string url, OptStr media_type) {
  return {image_of(llm::source::Url{std::move(url)}, std::move(media_type))};
}
// Here media_type is a plain string, so it has to be given. The data is stored as passed, without
// being decoded.
PyContentPart image_base64(std::string data, std::string media_type) {
  return {image_of(llm::source::Base64{std::move(data)}, std::move(media_type))};
}
// Takes no media type, unlike image_url, so the stored one is unset.
PyContentPart audio_url(std::string url) {
  return {audio_of(llm::source::Url{std::move(url)}, std::nullopt)};
}
PyContentPart audio_base64(std::string data, std::string media_type) {
  return {audio_of(llm::source::Base64{std::move(data)}, std::move(media_type))};
}
// Follows audio_url: only the URL is taken and the media type stays unset.
PyContentPart video_url(std::string url) {
  return {video_of(llm::source::Url{std::move(url)}, std::nullopt)};
}
PyContentPart video_base64(std::string data, std::string media_type) {
  return {video_of(llm::source::Base64{std::move(data)}, std::move(media_type))};
}

// Shows the text of a text part but just the kind of any other part, which keeps URLs and base64
// data out of the output. A text part holding hi prints as ContentPart.text(text='hi').
std::string repr(const PyContentPart& self) {
  return std::visit(
      [](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        // The branches are chosen at compile time for each alternative. The last else takes
        // whatever is not named above it, so a new alternative in llm::ContentPart needs its own
        // branch or it would print as a video.
        if constexpr (std::is_same_v<P, llm::TextPart>)
          return "ContentPart.text(text='" + p.text + "')";
        else if constexpr (std::is_same_v<P, llm::ImageContent>)
          return "ContentPart(image)";
        else if constexpr (std::is_same_v<P, llm::FileContent>)
          return "ContentPart(file)";
        else if constexpr (std::is_same_v<P, llm::AudioContent>)
          return "ContentPart(audio)";
        else
          return "ContentPart(video)";
      },
      self.value);
}

}  // namespace part

// --- ChatMessage ---------------------------------------------------------------------------------

namespace message {

// Shared base of the message factories. Fields other than role and content keep their defaults,
// and tool_result_parts fills in two more afterwards.
llm::ChatMessage with(llm::Role role, llm::MessageContent content) {
  llm::ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

/// Two parts, text first: what the user-media factories build.
llm::MessageContent text_and(std::string text, llm::ContentPart media) {
  return std::vector<llm::ContentPart>{llm::TextPart{std::move(text)}, std::move(media)};
}

// The role is compared only after every argument converted: a bad `parts` is the error reported.
PyChatMessage make(std::string role, OptStr content,
                   std::optional<std::vector<PyContentPart>> parts) {
  // The index of the matching name is cast to llm::Role, so kRoleNames has to list the names in
  // the order of the enum values. The comparison is exact, so upper and lower case matter.
  std::optional<llm::Role> parsed;
  for (std::size_t i = 0; i < std::size(llm::kRoleNames); ++i) {
    if (llm::kRoleNames[i] == role) parsed = static_cast<llm::Role>(i);
  }
  // The lines below dereference parsed without another test, so this branch relies on raise() not
  // returning.
  if (!parsed) {
    error_to_py_err(BindingError::invalid_argument("unknown role: '" + role +
                                                   "' (expected system, user, assistant, or tool)"))
        .raise();
  }
  // When both arguments are given, parts wins and content is dropped. An empty list still counts
  // as given and yields a message with no parts.
  if (parts) return {with(*parsed, parts_of(std::move(*parts)))};
  // With neither argument the content is an empty string and not None: ChatMessage() gives role
  // user and content ''.
  return {with(*parsed, std::move(content).value_or(std::string()))};
}

// The role is a template argument, so each role yields a separate function whose address can be a
// template argument of bind::static_method. Only role and content are set, also for the tool role,
// which gets no call ID here.
template <llm::Role R>
PyChatMessage of_role(std::string content) {
  return {with(R, std::move(content))};
}
PyChatMessage user_image_url(std::string text, std::string url, OptStr media_type) {
  // The order in which function arguments are evaluated is not fixed. That does no harm here,
  // because each std::move names a different parameter.
  return {with(llm::Role::User, text_and(std::move(text), image_of(llm::source::Url{std::move(url)},
                                                                   std::move(media_type))))};
}
// Differs from user_image_url in the source it builds and in requiring the media type.
PyChatMessage user_image_base64(std::string text, std::string data, std::string media_type) {
  return {with(llm::Role::User,
               text_and(std::move(text),
                        image_of(llm::source::Base64{std::move(data)}, std::move(media_type))))};
}
// The plain name is the URL form; base64 data goes through user_audio_base64. The media type is
// left unset.
PyChatMessage user_audio(std::string text, std::string url) {
  return {with(llm::Role::User, text_and(std::move(text), audio_of(llm::source::Url{std::move(url)},
                                                                   std::nullopt)))};
}
PyChatMessage user_audio_base64(std::string text, std::string data, std::string media_type) {
  return {with(llm::Role::User,
               text_and(std::move(text),
                        audio_of(llm::source::Base64{std::move(data)}, std::move(media_type))))};
}
// The URL form for video, again with the media type unset.
PyChatMessage user_video(std::string text, std::string url) {
  return {with(llm::Role::User, text_and(std::move(text), video_of(llm::source::Url{std::move(url)},
                                                                   std::nullopt)))};
}
PyChatMessage user_video_base64(std::string text, std::string data, std::string media_type) {
  return {with(llm::Role::User,
               text_and(std::move(text),
                        video_of(llm::source::Base64{std::move(data)}, std::move(media_type))))};
}
// Gives the same message as the constructor called with role user and the same parts, since both
// run through parts_of and with.
PyChatMessage user_parts(std::vector<PyContentPart> parts) {
  return {with(llm::Role::User, parts_of(std::move(parts)))};
}
PyChatMessage tool_result_parts(std::string call_id, std::string name,
                                std::vector<PyContentPart> parts) {
  // The payload goes into content, and tool_result is not touched. Since content then holds a
  // list, the content getter returns None for such a message, and the ID and name tie it to the
  // tool call.
  llm::ChatMessage m = with(llm::Role::Tool, parts_of(std::move(parts)));
  m.tool_call_id = std::move(call_id);
  m.name = std::move(name);
  return {std::move(m)};
}

std::string role(const PyChatMessage& self) {
  return std::string(llm::role_name(self.value.role));
}
// Answers only for plain-string content. A message built by user_image_url with the text hi gives
// None, because its text sits inside a list of parts.
OptStr content(const PyChatMessage& self) {
  if (const auto* text = std::get_if<std::string>(&self.value.content)) return *text;
  return std::nullopt;
}
// Wraps a copy of the payload, so the returned object does not refer into the message. None stands
// for a message with no structured payload.
std::optional<PyToolOutput> tool_result(const PyChatMessage& self) {
  if (!self.value.tool_result) return std::nullopt;
  return PyToolOutput{*self.value.tool_result};
}

// The llm function decides whether there is a view and where the payload comes from; this function
// only converts the result. No view becomes None in place of a tuple.
nb::object tool_result_view(const PyChatMessage& self) {
  std::optional<llm::ToolResultView> view = llm::tool_result_view(self.value);
  if (!view) return nb::none();
  // Tool results come from tools and models: markers in them stay plain dicts.
  nb::object data = json_to_py(view->data, Markers::Plain);
  // A missing override fills the second slot with None, so a caller that got a tuple can always
  // unpack it into two values.
  nb::object override_ = view->llm_override ? to_py(PyLlmPayload{*view->llm_override}) : nb::none();
  return nb::make_tuple(data, override_);
}

// Content that is not a plain string prints as content='', the same as an empty string would.
std::string repr(const PyChatMessage& self) {
  // Inserted as it is, without escaping.
  return "ChatMessage(role='" + role(self) + "', content='" +
         content(self).value_or(std::string()) + "')";
}

}  // namespace message

// --- MessageContent ------------------------------------------------------------------------------

namespace content {

// Indexed by the active alternative of llm::MessageContent, so the order must follow the variant:
// string, single image, list of parts. A change to the variant has to be repeated here, as the
// compiler would not notice a reordering.
constexpr const char* kKinds[] = {"text", "image", "parts"};

PyMessageContent text(std::string text) {
  return {std::move(text)};
}
// An empty list is kept as a list, so kind still reads parts.
PyMessageContent parts(std::vector<PyContentPart> parts) {
  return {parts_of(std::move(parts))};
}

// The image is stored directly and not as a list of one. So kind reads image and parts_value gives
// an empty list, while as_parts is the call that presents it as parts.
PyMessageContent image(PyImageContent image) {
  return {llm::MessageContent(std::move(image.value))};
}
// Returns a new wrapper around a copy of the image, or None for text and part lists.
std::optional<PyImageContent> image_value(const PyMessageContent& self) {
  if (auto* image = std::get_if<llm::ImageContent>(&self.value)) return PyImageContent{*image};
  return std::nullopt;
}
std::string kind(const PyMessageContent& self) {
  return kKinds[self.value.index()];
}
OptStr text_value(const PyMessageContent& self) {
  if (const auto* text = std::get_if<std::string>(&self.value)) return *text;
  return std::nullopt;
}
// Returns an empty list for text, for a single image and for an empty part list alike; kind tells
// these cases apart.
std::vector<PyContentPart> parts_value(const PyMessageContent& self) {
  if (const auto* parts = std::get_if<std::vector<llm::ContentPart>>(&self.value))
    return py_parts(*parts);
  return {};
}
// Unlike text_value, this is not limited to plain-string content: the whole variant goes to the
// llm helper, which may find no text and return an unset value.
OptStr text_content(const PyMessageContent& self) {
  return llm::message_content_text(self.value);
}
std::vector<PyContentPart> as_parts(const PyMessageContent& self) {
  return py_parts(llm::as_parts(self.value));
}
// Collects the matching parts and tests whether there are any. Nothing is kept between calls, so
// each call searches the content again; the three checks below work the same way.
bool has_images(const PyMessageContent& self) {
  return !llm::image_parts(self.value).empty();
}
bool has_audio(const PyMessageContent& self) {
  return !llm::audio_parts(self.value).empty();
}
bool has_video(const PyMessageContent& self) {
  return !llm::video_parts(self.value).empty();
}
bool has_files(const PyMessageContent& self) {
  return !llm::file_parts(self.value).empty();
}
// Prints the kind alone, as in MessageContent(kind="text"), so neither text nor media data
// appears.
std::string repr(const PyMessageContent& self) {
  return "MessageContent(kind=\"" + kind(self) + "\")";
}

}  // namespace content

// Pairs each Python attribute with the string that message::make compares. A value listed here
// must also be in llm::kRoleNames, or the constructor would refuse its own constant.
constexpr std::pair<const char*, const char*> kRoles[] = {
    {"SYSTEM", "system"}, {"USER", "user"}, {"ASSISTANT", "assistant"}, {"TOOL", "tool"}};

}  // namespace

// Sets ordinary Python strings on the class object. Role.USER is therefore the string user and can
// be passed wherever a role name is expected; no instance of Role is involved.
void PyClass<PyRole>::declare(nb::class_<PyRole>& cls) {
  for (auto [attr, value] : kRoles) cls.attr(attr) = nb::str(value);
}

// Binds no constructor, only the static factories, and each of them takes its arguments by
// keyword.
void PyClass<PyContentPart>::declare(nb::class_<PyContentPart>& cls) {
  bind::static_method<&part::text>(cls, "text", nb::kw_only(), nb::arg("text"),
                                   "Create a text content part.");
  // The None default is what makes media_type optional for a URL; the base64 factories give it no
  // default and so require it.
  bind::static_method<&part::image_url>(cls, "image_url", nb::kw_only(), nb::arg("url"),
                                        nb::arg("media_type") = nb::none(),
                                        "Create an image content part from a URL.");
  bind::static_method<&part::image_base64>(cls, "image_base64", nb::kw_only(), nb::arg("data"),
                                           nb::arg("media_type"),
                                           "Create an image content part from base64 data.");
  bind::static_method<&part::audio_url>(cls, "audio_url", nb::kw_only(), nb::arg("url"),
                                        "Create an audio content part from a URL.");
  bind::static_method<&part::audio_base64>(
      cls, "audio_base64", nb::kw_only(), nb::arg("data"), nb::arg("media_type"),
      "Create an audio content part from base64-encoded data.");
  bind::static_method<&part::video_url>(cls, "video_url", nb::kw_only(), nb::arg("url"),
                                        "Create a video content part from a URL.");
  bind::static_method<&part::video_base64>(cls, "video_base64", nb::kw_only(), nb::arg("data"),
                                           nb::arg("media_type"),
                                           "Create a video content part from base64-encoded data.");
  cls.def("__repr__", &part::repr);
}

void PyClass<PyChatMessage>::declare(nb::class_<PyChatMessage>& cls) {
  // The names follow the parameter order of message::make. Passing None for content or parts means
  // the same as leaving it out, since None is also the default.
  bind::constructor<&message::make>(cls, nb::arg("role").none() = "user",
                                    nb::arg("content").none() = nb::none(),
                                    nb::arg("parts").none() = nb::none());
  using llm::Role;
  // The four role factories have no kw_only, so ChatMessage.user("Hi") works. The media factories
  // below take several strings and demand names, which keeps a text and a URL from being swapped
  // unnoticed.
  bind::static_method<&message::of_role<Role::System>>(cls, "system", nb::arg("content"),
                                                       "Create a system message.");
  bind::static_method<&message::of_role<Role::User>>(cls, "user", nb::arg("content"),
                                                     "Create a user message.");
  bind::static_method<&message::of_role<Role::Assistant>>(cls, "assistant", nb::arg("content"),
                                                          "Create an assistant message.");
  bind::static_method<&message::of_role<Role::Tool>>(cls, "tool", nb::arg("content"),
                                                     "Create a tool result message.");
  bind::static_method<&message::user_image_url>(
      cls, "user_image_url", nb::kw_only(), nb::arg("text"), nb::arg("url"),
      nb::arg("media_type") = nb::none(), "Create a user message with text and an image URL.");
  bind::static_method<&message::user_image_base64>(
      cls, "user_image_base64", nb::kw_only(), nb::arg("text"), nb::arg("data"),
      nb::arg("media_type"), "Create a user message with text and a base64-encoded image.");
  bind::static_method<&message::user_audio>(cls, "user_audio", nb::kw_only(), nb::arg("text"),
                                            nb::arg("url"),
                                            "Create a user message with text and an audio URL.");
  bind::static_method<&message::user_audio_base64>(
      cls, "user_audio_base64", nb::kw_only(), nb::arg("text"), nb::arg("data"),
      nb::arg("media_type"), "Create a user message with text and base64-encoded audio.");
  bind::static_method<&message::user_video>(cls, "user_video", nb::kw_only(), nb::arg("text"),
                                            nb::arg("url"),
                                            "Create a user message with text and a video URL.");
  bind::static_method<&message::user_video_base64>(
      cls, "user_video_base64", nb::kw_only(), nb::arg("text"), nb::arg("data"),
      nb::arg("media_type"), "Create a user message with text and base64-encoded video.");
  bind::static_method<&message::user_parts>(
      cls, "user_parts", nb::kw_only(), nb::arg("parts"),
      "Create a user message from a list of ContentPart objects.");
  bind::static_method<&message::tool_result_parts>(
      cls, "tool_result_parts", nb::kw_only(), nb::arg("call_id"), nb::arg("name"),
      nb::arg("parts"),
      "Create a tool result message whose payload is a list of multimodal\n"
      "content parts (text + image / audio / video / file).\n\n"
      "Useful for tools that return images.\n\n"
      "call_id: the `tool_call_id` of the invocation this message answers.\n"
      "name: the function name of that invocation.\n"
      "parts: the list of `ContentPart` objects that forms the multimodal payload.");
  // Covers both places a tool result can live, whereas the tool_result getter below looks only at
  // the structured field.
  bind::method<&message::tool_result_view>(
      cls, "tool_result_view",
      "Snapshot of the tool-result payload as a (data, llm_override) tuple, regardless of\n"
      "whether the payload lives in `tool_result` or in `content` as plain text.\n\n"
      "Returns None if this is not a message with role tool. `data` is always returned as a\n"
      "parsed Python value; `llm_override` is an `LlmPayload` if one was set, else None.");
  bind::getter<&message::role>(cls, "role", "Get the role as a string.");
  bind::getter<&message::content>(cls, "content", "Get the message content as a string.");
  // The two member pointers form a path, from the wrapper to its llm::ChatMessage and then to the
  // field, so no hand-written getter is needed. The getters above convert or select a value and
  // therefore need a function.
  bind::field<&PyChatMessage::value, &llm::ChatMessage::tool_call_id>(
      cls, "tool_call_id",
      "The tool-call ID this message responds to (set on tool messages); None for "
      "other messages.");
  bind::field<&PyChatMessage::value, &llm::ChatMessage::name>(
      cls, "name",
      "The tool name this message responds to (set on tool messages by some providers); "
      "None for other messages.");
  bind::getter<&message::tool_result>(
      cls, "tool_result",
      "The structured tool-result payload of a tool that returned a non-string value or carried "
      "an\n"
      "`llm_override`; plain-string tool results live in `content` and give None here.");
  cls.def("__repr__", &message::repr);
}

// Each factory fixes the kind of the payload. No constructor is bound here.
void PyClass<PyMessageContent>::declare(nb::class_<PyMessageContent>& cls) {
  bind::static_method<&content::text>(cls, "text", nb::arg("text"),
                                      "Build a plain-text content payload.");
  bind::static_method<&content::parts>(
      cls, "parts", nb::arg("parts"),
      "Build a multi-part content payload from a list of [`ContentPart`] values.");
  bind::static_method<&content::image>(cls, "image", nb::arg("image"),
                                       "Build a single-image content payload.");
  // This getter, text_value and parts_value each answer for one kind and give None or an empty
  // list for the others, so Python code may read them without checking kind first.
  bind::getter<&content::image_value>(cls, "image_value",
                                      "Image body for ``Image`` variants. ``None`` otherwise.");
  bind::getter<&content::kind>(cls, "kind",
                               "Variant tag: ``\"text\"``, ``\"image\"``, or ``\"parts\"``.");
  bind::getter<&content::text_value>(cls, "text_value",
                                     "Text body for ``Text`` variants. ``None`` otherwise.");
  bind::getter<&content::parts_value>(
      cls, "parts_value", "Parts body for ``Parts`` variants. Returns an empty list otherwise.");
  bind::method<&content::text_content>(
      cls, "text_content", "Concatenate any text segments, returning ``None`` if no text exists.");
  bind::method<&content::as_parts>(cls, "as_parts",
                                   "Convert any variant into a list of typed [`ContentPart`]s.");
  bind::method<&content::has_images>(cls, "has_images",
                                     "Whether this message contains any image parts.");
  bind::method<&content::has_audio>(cls, "has_audio",
                                    "Whether this message contains any audio parts.");
  bind::method<&content::has_video>(cls, "has_video",
                                    "Whether this message contains any video parts.");
  bind::method<&content::has_files>(cls, "has_files",
                                    "Whether this message contains any file parts.");
  cls.def("__repr__", &content::repr);
}

namespace {

// The variable exists to make register_additions run during static initialization, with no
// explicit call. A new class in this file needs a row here. The unnamed namespace lets other
// source files use the same variable name.
const bool registered = register_additions({
    {"Role", &class_getter<PyRole>},
    {"ContentPart", &class_getter<PyContentPart>},
    {"ChatMessage", &class_getter<PyChatMessage>},
    {"MessageContent", &class_getter<PyMessageContent>},
});

}  // namespace

}  // namespace vornex::py
