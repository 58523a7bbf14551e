// The page for every address that names no route.
export default function NotFound() {
  return <div className="p-6" data-page="not-found" />;
}
