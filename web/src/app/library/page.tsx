// The image library.
export default function Page() {
  return <div className="p-6" data-page="library" />;
}
