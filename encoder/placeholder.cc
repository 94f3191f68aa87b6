// Keeps the library non-empty until the first component lands.
namespace encoder {}
